#pragma once
// Calls the file commands the way the page does (through the dispatcher, on the task
// run time) against a headless app whose state is built per test.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/dispatcher.hpp"
#include "composition/app_state.hpp"
#include "config/settings.hpp"
#include "headless_app.hpp"
#include "state/state_db.hpp"
#include "temp_dir.hpp"

namespace lodera::testing {

struct Answer {
  commands::Outcome outcome;
  std::string json;

  bool ok() const { return outcome == commands::Outcome::Resolved; }
};

inline std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }
inline std::string error_json(const AppError& error) { return error_to_json(error).dump(); }

class FilesApp {
public:
  // `url` empty: no account connected; the settings still name the address.
  explicit FilesApp(const std::string& url, const std::string& user = "alice", const std::string& token = "jeton",
                    config::Settings settings = config::default_settings(), bool connected = true)
      : app(dir.path()) {
    settings.webdavUrl = url;
    std::optional<webdav::DavClient> client;
    if (connected) {
      auto built = webdav::build_dav_client(url, user, token);
      if (built) client = std::move(*built);
    }
    auto db = state::open_state_db(dir.path() / "state.db");
    EXPECT_TRUE(db) << db.error().message();
    app.manage(std::make_shared<AppState>(std::move(settings), std::move(client),
                                          db ? state::StateDb(std::move(*db)) : state::StateDb()));
  }

  // Records `local` as the sync does once it holds the mirrored copy of the remote path
  // `key`: its row has the file's size and time as they are now.
  void record_mirrored(const std::filesystem::path& local, const std::string& key) {
    struct stat info {};
    ASSERT_EQ(::lstat(local.c_str(), &info), 0) << local;
    state::EntryRow row{.path = key, .local_size = info.st_size, .local_mtime = info.st_mtim.tv_sec};
    auto written = state::upsert_entry(state::state_db_handle(app.state<AppState>()), row);
    ASSERT_TRUE(written) << written.error().message();
  }

  Answer call(std::string_view command, const nlohmann::json& args) { return call_raw(command, args.dump()); }

  // Starts the call and answers at once; the future holds its one answer.
  std::future<Answer> start(std::string_view command, const nlohmann::json& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    commands::invoke_handler(app, command, args.dump(), [promise](commands::Outcome outcome, std::string json) {
      promise->set_value(Answer{outcome, std::move(json)});
    });
    return future;
  }

  Answer call_raw(std::string_view command, std::string_view args_json) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    commands::invoke_handler(app, command, args_json, [promise](commands::Outcome outcome, std::string json) {
      promise->set_value(Answer{outcome, std::move(json)});
    });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return Answer{commands::Outcome::Rejected, "\"no answer\""};
    return future.get();
  }

  // The preview cache folder of this app.
  std::filesystem::path apercu() const { return dir.path() / "data" / "com.lodera.desktop" / "apercu"; }
  std::filesystem::path downloads() const { return dir.path() / "home" / "Downloads"; }

  TempDir dir;
  HeadlessApp app;
};

} // namespace lodera::testing
