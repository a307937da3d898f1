// Runs the fake of the vault service on loopback until SIGINT or SIGTERM, for manual
// runs and end-to-end tests:
//
//   LODERA_FAKE_SERVICE_TOKEN=T lodera_fake_service [--port N]
//                       [--pair-token T [--pair-username U] [--pair-org O] [--pair-state S]]
//
// The token it accepts comes from its environment, never from its command line, where
// any local user would see it (the default token of the tests when it is not set).
// It prints "fake-service http://127.0.0.1:<port>" once it listens. With --pair-token
// the pairing page sends the browser straight back to the program with those values
// (--pair-state forges the state, a missing --pair-username leaves the user name out).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_service.hpp"

int main(int argc, char** argv) {
  using lodera::testing::FakeService;
  std::uint16_t port = 0;
  std::string token = FakeService::kDefaultToken;
  if (const char* given = std::getenv("LODERA_FAKE_SERVICE_TOKEN"); given && *given) token = given;
  std::optional<lodera::testing::PairingApproval> approval;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value after %s\n", argv[i]);
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--port") {
      port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (flag == "--pair-token") {
      if (!approval) approval.emplace();
      approval->token = value;
    } else if (flag == "--pair-username") {
      if (!approval) approval.emplace();
      approval->username = value;
    } else if (flag == "--pair-state") {
      if (!approval) approval.emplace();
      approval->state = value;
    } else if (flag == "--pair-org") {
      if (!approval) approval.emplace();
      approval->org = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto service = FakeService::start(token, port);
  if (!service) {
    std::fprintf(stderr, "fake-service: %s\n", service.error().c_str());
    return 1;
  }
  if (approval) (*service)->approve_pairing(*approval);
  std::printf("fake-service %s\n", (*service)->base_url().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
