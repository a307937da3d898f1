#pragma once
// One Apache vault for a whole suite of tests, and a client of it for each test; each
// test works in a zone of its own, named after the test.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "apache_dav.hpp"
#include "webdav/client.hpp"

namespace lodera::sync::testing_support {

class OnSharedApache : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto started = lodera::testing::ApacheDav::start();
    if (!started) {
      s_error = started.error();
      return;
    }
    s_dav = std::move(*started);
  }
  static void TearDownTestSuite() { s_dav.reset(); }

  void SetUp() override {
    ASSERT_TRUE(s_dav) << s_error;
    auto client = webdav::build_dav_client(s_dav->base_url(), s_dav->user(), s_dav->password());
    ASSERT_TRUE(client);
    m_client = *client;
  }

  // A fresh zone name per test.
  static std::string zone() {
    return "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  static inline std::unique_ptr<lodera::testing::ApacheDav> s_dav;
  static inline std::string s_error;
  webdav::DavClient m_client;
};

} // namespace lodera::sync::testing_support
