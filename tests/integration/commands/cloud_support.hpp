#pragma once
// A connected space served by the loopback fake of the service, and calls of the bridge's
// commands through the dispatcher, answered from the task run time.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "composition/app_state.hpp"
#include "fake_service.hpp"
#include "headless_app.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace lodera::testing {

inline const std::string kSpaceId = "0123456789abcdef";

struct CallAnswer {
  commands::Outcome outcome = commands::Outcome::Rejected;
  std::string json;
  std::size_t answers = 0; // how many times the call was answered

  bool resolved() const { return outcome == commands::Outcome::Resolved; }
};

inline std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

inline std::string error_json(std::string_view code, std::string_view message) {
  return nlohmann::ordered_json{{"code", code}, {"message", message}}.dump();
}

inline std::string unreadable_json(std::string_view action) {
  return error_json("protocol", "Réponse WebDAV illisible : réponse de « " + std::string(action) +
                                    " » illisible : error decoding response body");
}

// Calls `command` with `args` on `app` and waits for its answer (bounded), then a moment
// more to catch a second answer.
inline CallAnswer call_command(AppHandle& app, std::string_view command, std::string_view args) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    CallAnswer answer;
  };
  auto shared = std::make_shared<Shared>();
  commands::invoke_handler(app, command, args, [shared](commands::Outcome outcome, std::string json) {
    std::lock_guard guard(shared->mutex);
    if (shared->answer.answers++ == 0) {
      shared->answer.outcome = outcome;
      shared->answer.json = std::move(json);
    }
    shared->changed.notify_all();
  });
  std::unique_lock guard(shared->mutex);
  if (!shared->changed.wait_for(guard, std::chrono::seconds(15), [&] { return shared->answer.answers > 0; })) {
    ADD_FAILURE() << command << " was not answered";
  }
  shared->changed.wait_for(guard, std::chrono::milliseconds(20), [&] { return shared->answer.answers > 1; });
  return shared->answer;
}

// The fake service, a headless app whose settings name a space on it, that space's token
// in the in-memory credential store, and the log lines captured.
class ConnectedSpace : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = FakeService::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
    app = std::make_unique<HeadlessApp>(dir.path());
    config::Settings settings;
    settings.appUrl = service->base_url() + "/";
    settings.spaceId = kSpaceId;
    settings.username = "marie";
    app->manage(std::make_shared<AppState>(std::move(settings), std::nullopt, state::StateDb()));
    app->credential_store.entries[{"com.lodera.desktop", kSpaceId}] = FakeService::kDefaultToken;
    captured = std::make_unique<LogCapture>();
  }
  void TearDown() override { captured.reset(); }

  CallAnswer call(std::string_view command, std::string_view args = "{}") { return call_command(*app, command, args); }
  AppState& state() { return app->state<AppState>(); }
  std::string endpoint() const { return service->base_url() + "/api/drive/desktop"; }

  TempDir dir;
  std::unique_ptr<FakeService> service;
  std::unique_ptr<HeadlessApp> app;
  std::unique_ptr<LogCapture> captured;
};

} // namespace lodera::testing
