// The shell's tests share one Qt application per process, made after the page scheme is
// registered, with the user's folders moved into a temporary root.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>

#include "shell/scheme_handler.hpp"
#include "temp_dir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  // A death test's child runs this main again and ends without unwinding: it works in
  // the folders its parent made and set in the environment, which the parent removes.
  if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
    lodera::shell::register_page_scheme();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
  }

  lodera::testing::TempDir root;
  for (const char* name : {"home", "config", "data", "cache", "runtime"})
    std::filesystem::create_directories(root.path() / name);
  std::filesystem::permissions(root.path() / "runtime", std::filesystem::perms::owner_all);
  ::setenv("HOME", (root.path() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root.path() / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root.path() / "runtime").c_str(), 1);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  // No keyring or notification service is asked from here.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);

  lodera::shell::register_page_scheme();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
