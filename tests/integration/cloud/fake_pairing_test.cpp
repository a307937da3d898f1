// The fake service's pairing page, as the pairing tests will use it: it sends the
// browser back to the program's loopback listener with the approved values.

#include <mutex>

#include <gtest/gtest.h>

#include "fake_service.hpp"

namespace lodera::testing {
namespace {

TEST(FakePairingPage, RedirectsTheBrowserToTheListenerWithTheApproval) {
  std::mutex mutex;
  std::vector<std::string> callbacks;
  auto listener = LoopbackServer::start([&](const ServiceRequest& request) {
    std::lock_guard guard(mutex);
    callbacks.push_back(request.target);
    return RawReply{200, {{"Content-Type", "text/html; charset=utf-8"}}, "ok"};
  });
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto service = FakeService::start();
  ASSERT_TRUE(service.has_value()) << service.error();

  // Before the approval the page only waits.
  std::string invitation = (*service)->base_url() + "/fr/device?port=" + std::to_string((*listener)->port()) +
                           "&state=" + std::string(64, 'a') + "&name=Poste%20de%20Marie";
  auto waiting = loopback_get(invitation);
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  EXPECT_EQ(waiting->status, 200);

  (*service)->approve_pairing({"jeton+neuf", "marie@example.org", "Famille Martin", std::nullopt});
  auto approved = loopback_get(invitation);
  ASSERT_TRUE(approved.has_value()) << approved.error();
  EXPECT_EQ(approved->status, 200);
  EXPECT_EQ(approved->body, "ok");

  std::lock_guard guard(mutex);
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0], "/?token=jeton%2Bneuf&state=" + std::string(64, 'a') +
                              "&username=marie%40example%2Eorg&org=Famille%20Martin");
  ASSERT_EQ((*service)->pairing_requests().size(), 2u);
  EXPECT_EQ((*service)->pairing_requests()[0].target, invitation.substr((*service)->base_url().size()));
}

} // namespace
} // namespace lodera::testing
