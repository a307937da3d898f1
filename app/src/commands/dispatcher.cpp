#include "commands/dispatcher.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/activation.hpp"
#include "commands/command_table.hpp"
#include "commands/connect.hpp"
#include "commands/session.hpp"
#include "commands/sync_config.hpp"
#include "commands/zones.hpp"
#include "core/app_state.hpp"
#include "sync/run.hpp"

namespace lodera::commands {

namespace {

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Reply session_answer(const Result<SessionInfo>& result) { return answer(result, write_session_info); }

// One row per command. Binding a body is a one-line change of its last column.
constexpr std::array<Command, 32> kCommands{{
    // Synchronous: run on the caller's (event-loop) thread, answered before returning.
    {"get_session", Runs::Sync,
     [](AppHandle& app, const Args&) { return resolved(write_session_info(get_session(app.state<AppState>()))); }},
    {"list_spaces", Runs::Sync,
     [](AppHandle& app, const Args&) {
       auto text = list_spaces(app.state<AppState>());
       return text ? resolved(std::move(*text)) : refuse(json_error_text(text.error()));
     }},
    {"disconnect", Runs::Sync,
     [](AppHandle& app, const Args&) { return session_answer(disconnect(app, app.state<AppState>())); }},
    {"switch_space", Runs::Sync,
     [](AppHandle& app, const Args& args) {
       auto id = args.text("id");
       if (!id) return refuse(id.error());
       return session_answer(switch_space(app, app.state<AppState>(), *id));
     }},
    {"set_sync_root", Runs::Sync,
     [](AppHandle& app, const Args& args) {
       auto path = args.text("path");
       if (!path) return refuse(path.error());
       auto adopt = args.boolean("adopt");
       if (!adopt) return refuse(adopt.error());
       return session_answer(set_sync_root(app, app.state<AppState>(), std::filesystem::path(*path), *adopt));
     }},
    {"set_sync_zone", Runs::Sync,
     [](AppHandle& app, const Args& args) {
       auto path = args.text("path");
       if (!path) return refuse(path.error());
       return session_answer(set_sync_zone(app, app.state<AppState>(), *path));
     }},
    {"set_zone_writable", Runs::Sync,
     [](AppHandle& app, const Args& args) {
       auto path = args.text("path");
       if (!path) return refuse(path.error());
       auto writable = args.optional_boolean("writable");
       if (!writable) return refuse(writable.error());
       return answer_null(set_zone_writable(app, app.state<AppState>(), *path, *writable));
     }},
    {"set_notifications", Runs::Sync,
     [](AppHandle& app, const Args& args) {
       auto enabled = args.boolean("enabled");
       if (!enabled) return refuse(enabled.error());
       return session_answer(set_notifications(app, app.state<AppState>(), *enabled));
     }},
    {"set_hosts", Runs::Sync,
     [](AppHandle& app, const Args& args) {
       auto webdav_url = args.text("webdavUrl");
       if (!webdav_url) return refuse(webdav_url.error());
       auto app_url = args.text("appUrl");
       if (!app_url) return refuse(app_url.error());
       return session_answer(set_hosts(app, app.state<AppState>(), *webdav_url, *app_url));
     }},
    {"reveal_sync_root", Runs::Sync,
     [](AppHandle& app, const Args&) { return answer_null(reveal_sync_root(app, app.state<AppState>())); }},
    {"get_sync_status", Runs::Sync,
     [](AppHandle& app, const Args&) {
       return resolved(sync::serialize_sync_status(get_sync_status(app.state<AppState>())));
     }},
    // Tasks: detached on the task run time, answered when the body ends.
    {"sync_now", Runs::Task, [](AppHandle& app, const Args&) { return answer_null(sync::sync_now(app)); }},
    {"connect_with_token", Runs::Task,
     [](AppHandle& app, const Args& args) {
       auto username = args.text("username");
       if (!username) return refuse(username.error());
       auto token = args.text("token");
       if (!token) return refuse(token.error());
       return session_answer(connect_with_token(app, app.state<AppState>(), *username, *token));
     }},
    {"connect_with_browser", Runs::Task,
     [](AppHandle& app, const Args&) { return session_answer(connect_with_browser(app, app.state<AppState>())); }},
    {"list_zones", Runs::Task,
     [](AppHandle& app, const Args&) { return answer(list_zones(app, app.state<AppState>()), dump_json); }},
    {"list_dir", Runs::Task, nullptr},
    {"create_folder", Runs::Task, nullptr},
    {"delete_entry", Runs::Task, nullptr},
    {"rename_entry", Runs::Task, nullptr},
    {"download_file", Runs::Task, nullptr},
    {"open_file", Runs::Task, nullptr},
    {"preview_file", Runs::Task, nullptr},
    {"upload_file", Runs::Task, nullptr},
    {"share_file", Runs::Task, nullptr},
    {"list_share_links", Runs::Task, nullptr},
    {"revoke_share_link", Runs::Task, nullptr},
    {"get_guide", Runs::Task, nullptr},
    {"list_guides", Runs::Task, nullptr},
    {"list_devices", Runs::Task, nullptr},
    {"revoke_device", Runs::Task, nullptr},
    {"list_processing", Runs::Task, nullptr},
    {"get_storage", Runs::Task, nullptr},
}};

static_assert([] {
  std::size_t sync = 0;
  for (const Command& c : kCommands) sync += c.runs == Runs::Sync;
  return sync == 11;
}());

Reply run(const Command& command, AppHandle& app, std::string_view args_json) {
  auto args = Args::parse(command.name, args_json);
  if (!args) return refuse(args.error());
  // Bodies answer with values, not exceptions; a stray one must still answer the call
  // (exactly once) instead of ending the process from a worker thread.
  try {
    return command.body(app, *args);
  } catch (const std::exception& e) {
    return rejected(AppError::other(fmt::format("erreur interne : {}", e.what())));
  }
}

} // namespace

Reply refuse(std::string_view text) {
  return {Outcome::Rejected, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Reply resolved(std::string json_text) { return {Outcome::Resolved, std::move(json_text)}; }

Reply rejected(const AppError& error) { return {Outcome::Rejected, error_to_json(error).dump()}; }

Reply answer_null(const Result<void>& result) {
  if (!result) return rejected(result.error());
  return resolved("null");
}

std::span<const Command> command_table() { return kCommands; }

void dispatch(std::span<const Command> table, AppHandle& app, std::string_view command, std::string_view args_json,
              Responder respond) {
  const Command* found = nullptr;
  for (const Command& entry : table)
    if (entry.name == command) {
      found = &entry;
      break;
    }
  if (!found || !found->body) {
    Reply reply = refuse(fmt::format("Command {} not found", command));
    respond(reply.outcome, std::move(reply.json_text));
    return;
  }
  if (found->runs == Runs::Sync) {
    Reply reply = run(*found, app, args_json);
    respond(reply.outcome, std::move(reply.json_text));
    return;
  }
  // The task owns everything it needs: the call outlives this frame. The table row is
  // static data.
  app.spawn([&app, found, args = std::string(args_json), respond = std::move(respond)]() mutable {
    Reply reply = run(*found, app, args);
    respond(reply.outcome, std::move(reply.json_text));
  });
}

void invoke_handler(AppHandle& app, std::string_view command, std::string_view args_json, Responder respond) {
  dispatch(kCommands, app, command, args_json, std::move(respond));
}

} // namespace lodera::commands
