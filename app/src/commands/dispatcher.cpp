/*
 * Finds a command by name, reads its arguments, runs its body and turns the result into one JSON
 * answer. `invoke_handler` passes the static table to `dispatch`, which runs synchronous rows in
 * place and moves the others into a task. Both ways go through `run`, which checks the declared
 * arguments before the body sees them, and then `deliver`, which answers at once or queues the
 * transfer the body left. The responder is moved from step to step, so one place at a time holds
 * the right to answer.
 */
#include "commands/dispatcher.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/activation.hpp"
#include "commands/cloud.hpp"
#include "commands/command_table.hpp"
#include "commands/connect.hpp"
#include "commands/files.hpp"
#include "commands/session.hpp"
#include "commands/sync_config.hpp"
#include "commands/zones.hpp"
#include "composition/app_state.hpp"
#include "sync/run.hpp"

namespace lodera::commands {

namespace {

// Compact, with non-ASCII letters kept as they are. Bytes that are not valid UTF-8, as a file name
// on disk may hold, become the replacement character; the library's default would throw.
std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Reply session_answer(const Result<SessionInfo>& result) { return answer(result, write_session_info); }

// The text becomes a JSON string, quotes and escapes included, through the implicit conversion to
// a JSON value.
std::string dump_string(const std::string& text) { return dump_json(text); }

std::string dump_preview(const files::Preview& preview) { return dump_json(files::preview_to_json(preview)); }

// A transfer command's answer: written now, or by its transfer in the queue, in the turn
// of the local file it writes.
template <class T, class Write>
Reply staged(Staged<T> staged, Write write) {
  // A result already known, such as a mirrored file that was opened or a failure before any
  // request, skips the queue.
  if (staged.now) return answer(*staged.now, write);
  // The normalised path makes two spellings of one file share a turn: "/d/./a.txt" and "/d/a.txt"
  // both give "/d/a.txt". It works on the text alone and does not touch the disk. With no local
  // file to write, the turn stays empty.
  std::string turn = staged.writes.empty() ? std::string() : staged.writes.lexically_normal().string();
  // The transfer is moved into the closure because `staged` ends with this call, long before the
  // queue runs it.
  return later(std::move(turn), [transfer = std::move(staged.transfer), write] { return answer(transfer(), write); });
}

// One row per command. Binding a body is a one-line change of its last column.
// clang-format off
constexpr std::array<Command, 32> kCommands{{
    // Synchronous: run on the caller's (event-loop) thread, answered before returning.
    {"get_session", Runs::Sync, {},
     [](AppHandle& app, const Args&) { return resolved(write_session_info(get_session(app.state<AppState>()))); }},
    {"list_spaces", Runs::Sync, {},
     [](AppHandle& app, const Args&) {
       // This body already yields JSON text, so it is passed on unwritten. Its error goes out as a
       // plain string, not as the {"code","message"} object.
       auto text = list_spaces(app.state<AppState>());
       return text ? resolved(std::move(*text)) : refuse(json_error_text(text.error()));
     }},
    {"disconnect", Runs::Sync, {},
     [](AppHandle& app, const Args&) { return session_answer(disconnect(app, app.state<AppState>())); }},
    {"switch_space", Runs::Sync, {{{"id"}}},
     [](AppHandle& app, const Args& args) {
       // Dereferencing the read is allowed here and in the rows below because `check_args` has
       // read the same key with the same reader. A key used in a body must therefore be declared
       // in its row, with the matching type.
       return session_answer(switch_space(app, app.state<AppState>(), *args.text("id")));
     }},
    {"set_sync_root", Runs::Sync, {{{"path"}, {"adopt", ArgType::Boolean}}},
     [](AppHandle& app, const Args& args) {
       return session_answer(set_sync_root(app, app.state<AppState>(), std::filesystem::path(*args.text("path")),
                                           *args.boolean("adopt")));
     }},
    {"set_sync_zone", Runs::Sync, {{{"path"}}},
     [](AppHandle& app, const Args& args) {
       return session_answer(set_sync_zone(app, app.state<AppState>(), *args.text("path")));
     }},
    {"set_zone_writable", Runs::Sync, {{{"path"}, {"writable", ArgType::OptionalBoolean}}},
     [](AppHandle& app, const Args& args) {
       return answer_null(
           set_zone_writable(app, app.state<AppState>(), *args.text("path"), *args.optional_boolean("writable")));
     }},
    {"set_notifications", Runs::Sync, {{{"enabled", ArgType::Boolean}}},
     [](AppHandle& app, const Args& args) {
       return session_answer(set_notifications(app, app.state<AppState>(), *args.boolean("enabled")));
     }},
    {"set_hosts", Runs::Sync, {{{"webdavUrl"}, {"appUrl"}}},
     [](AppHandle& app, const Args& args) {
       return session_answer(set_hosts(app, app.state<AppState>(), *args.text("webdavUrl"), *args.text("appUrl")));
     }},
    {"reveal_sync_root", Runs::Sync, {},
     [](AppHandle& app, const Args&) { return answer_null(reveal_sync_root(app, app.state<AppState>())); }},
    {"get_sync_status", Runs::Sync, {},
     [](AppHandle& app, const Args&) {
       return resolved(sync::serialize_sync_status(get_sync_status(app.state<AppState>())));
     }},
    // Tasks: detached on the task run time, answered when the body ends.
    {"sync_now", Runs::Task, {}, [](AppHandle& app, const Args&) { return answer_null(sync::sync_now(app)); }},
    {"connect_with_token", Runs::Task, {{{"username"}, {"token"}}},
     [](AppHandle& app, const Args& args) {
       return session_answer(
           connect_with_token(app, app.state<AppState>(), *args.text("username"), *args.text("token")));
     }},
    {"connect_with_browser", Runs::Task, {},
     [](AppHandle& app, const Args&) { return session_answer(connect_with_browser(app, app.state<AppState>())); }},
    {"list_zones", Runs::Task, {},
     [](AppHandle& app, const Args&) { return answer(list_zones(app, app.state<AppState>()), dump_json); }},
    {"list_dir", Runs::Task, {{{"path"}}},
     [](AppHandle& app, const Args& args) {
       return answer(list_dir(app.state<AppState>(), *args.text("path")), dump_json);
     }},
    {"create_folder", Runs::Task, {{{"path"}}},
     [](AppHandle& app, const Args& args) {
       return answer_null(create_folder(app.state<AppState>(), *args.text("path")));
     }},
    {"delete_entry", Runs::Task, {{{"path"}}},
     [](AppHandle& app, const Args& args) {
       return answer_null(delete_entry(app.state<AppState>(), *args.text("path")));
     }},
    {"rename_entry", Runs::Task, {{{"from"}, {"to"}}},
     [](AppHandle& app, const Args& args) {
       return answer_null(rename_entry(app.state<AppState>(), *args.text("from"), *args.text("to")));
     }},
    {"download_file", Runs::Transfer, {{{"path"}}},
     [](AppHandle& app, const Args& args) {
       // The turn is the destination file, so two downloads to the same name run one after the
       // other.
       return staged(download_file(app, app.state<AppState>(), *args.text("path")), dump_string);
     }},
    {"open_file", Runs::Transfer, {{{"path"}}},
     [](AppHandle& app, const Args& args) {
       // A mirrored copy is opened at once; otherwise the file is downloaded into the preview
       // cache and opened within the same turn.
       return staged(open_file(app, app.state<AppState>(), *args.text("path")), dump_string);
     }},
    {"preview_file", Runs::Transfer, {{{"path"}}},
     [](AppHandle& app, const Args& args) {
       // Unsupported, too large and mirrored files are answered without a transfer.
       return staged(preview_file(app, app.state<AppState>(), *args.text("path")), dump_preview);
     }},
    {"upload_file", Runs::Transfer, {{{"folder"}, {"localPath"}}},
     [](AppHandle& app, const Args& args) {
       // An upload writes no local file, so it has no turn to wait for.
       return staged(upload_file(app.state<AppState>(), *args.text("folder"), *args.text("localPath")), dump_string);
     }},
    {"share_file", Runs::Task, {{{"path"}, {"options", ArgType::Record}}},
     [](AppHandle& app, const Args& args) {
       // `check_args` has only established that a value is there; its members are read here. A
       // fault in them is refused as plain text, like any other argument fault, before a request
       // is made.
       auto options = read_share_options_arg(args);
       if (!options) return refuse(options.error());
       return answer(share_file(app, app.state<AppState>(), *args.text("path"), std::move(*options)), dump_json);
     }},
    {"list_share_links", Runs::Task, {{{"path"}}},
     [](AppHandle& app, const Args& args) {
       return answer(list_share_links(app, app.state<AppState>(), *args.text("path")), dump_json);
     }},
    {"revoke_share_link", Runs::Task, {{{"id"}}},
     [](AppHandle& app, const Args& args) {
       return answer_null(revoke_share_link(app, app.state<AppState>(), *args.text("id")));
     }},
    {"get_guide", Runs::Task, {{{"slug"}}},
     [](AppHandle& app, const Args& args) {
       return answer(get_guide(app, app.state<AppState>(), *args.text("slug")), dump_json);
     }},
    {"list_guides", Runs::Task, {},
     [](AppHandle& app, const Args&) { return answer(list_guides(app, app.state<AppState>()), dump_json); }},
    {"list_devices", Runs::Task, {},
     [](AppHandle& app, const Args&) { return answer(list_devices(app, app.state<AppState>()), dump_json); }},
    {"revoke_device", Runs::Task, {{{"id"}}},
     [](AppHandle& app, const Args& args) {
       return answer_null(revoke_device(app, app.state<AppState>(), *args.text("id")));
     }},
    {"list_processing", Runs::Task, {},
     [](AppHandle& app, const Args&) { return answer(list_processing(app, app.state<AppState>()), dump_json); }},
    {"get_storage", Runs::Task, {},
     [](AppHandle& app, const Args&) { return answer(get_storage(app, app.state<AppState>()), dump_json); }},
}};
// clang-format on

// Bodies answer with values, not exceptions; a stray one must still answer the call
// (exactly once) instead of ending the process from a worker thread.
template <class Fn>
Reply guarded(Fn&& body) {
  // The exception becomes an ordinary rejected reply, so the caller's path to the responder stays
  // the same.
  try {
    return body();
  } catch (const std::exception& e) {
    return rejected(AppError::other(fmt::format("erreur interne : {}", e.what())));
  }
}

// Refusals come in a fixed order: unreadable argument text, then the first bad argument, then the
// body's own error. The body does not run after either of the first two, so a refused call has had
// no effect.
Reply run(const Command& command, AppHandle& app, std::string_view args_json) {
  auto args = Args::parse(command.name, args_json);
  if (!args) return refuse(args.error());
  if (auto refusal = check_args(command.args, *args)) return refuse(*refusal);
  return guarded([&] { return command.body(app, *args); });
}

// Answers the call, or queues the transfer that will.
void deliver(AppHandle& app, Reply reply, Responder respond) {
  // An empty function marks a finished reply, whatever its outcome; only `later` fills it.
  if (!reply.transfer) {
    respond(reply.outcome, std::move(reply.json_text));
    return;
  }
  // The responder moves into the queued closure, so this frame can no longer answer. The reply's
  // outcome and text are left unread on this path.
  app.spawn_transfer(std::move(reply.turn),
                     [transfer = std::move(reply.transfer), respond = std::move(respond)]() mutable {
                       // The transfer runs after the guard in `run` has ended, so it needs its
                       // own. Its reply is sent as it stands: a transfer must return a finished
                       // answer, since a further `later` from it would not be queued.
                       Reply done = guarded(transfer);
                       respond(done.outcome, std::move(done.json_text));
                     });
}

} // namespace

// Reads each argument only to learn whether it can be read, and stops at the first refusal. With
// both "from" and "to" missing, the text names "from", the first slot of the row.
std::optional<std::string> check_args(const ArgSpecs& specs, const Args& args) {
  for (const ArgSpec& spec : specs) {
    // Rows with fewer than two arguments leave their remaining slots with an empty key.
    if (spec.key.empty()) continue;
    std::optional<std::string> refusal;
    switch (spec.type) {
    case ArgType::Text:
      if (auto read = args.text(spec.key); !read) refusal = read.error();
      break;
    case ArgType::Boolean:
      if (auto read = args.boolean(spec.key); !read) refusal = read.error();
      break;
    case ArgType::OptionalBoolean:
      if (auto read = args.optional_boolean(spec.key); !read) refusal = read.error();
      break;
    case ArgType::Record:
      // Any JSON value passes, null included; the body's own reader judges its shape.
      if (auto read = args.value(spec.key); !read) refusal = read.error();
      break;
    }
    if (refusal) return refusal;
  }
  return std::nullopt;
}

Reply refuse(std::string_view text) {
  // The text is sent quoted, as "Command x not found" with its quotes, so the page can tell a
  // refusal from an error object by its JSON type.
  return {Outcome::Rejected, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Reply resolved(std::string json_text) { return {Outcome::Resolved, std::move(json_text)}; }

// A message may carry system texts in the locale's own encoding: replaced, never thrown.
Reply rejected(const AppError& error) { return {Outcome::Rejected, dump_json(error_to_json(error))}; }

// Success still needs a JSON value, hence the literal null.
Reply answer_null(const Result<void>& result) {
  if (!result) return rejected(result.error());
  return resolved("null");
}

Reply later(std::string turn, std::function<Reply()> transfer) {
  // The outcome here is a placeholder that `deliver` does not read; the transfer decides the real
  // one.
  return {Outcome::Resolved, {}, std::move(transfer), std::move(turn)};
}

// The span points at static data, so it stays valid for tasks that outlive the call.
std::span<const Command> command_table() { return kCommands; }

void dispatch(std::span<const Command> table, AppHandle& app, std::string_view command, std::string_view args_json,
              Responder respond) {
  const Command* found = nullptr;
  // The first row of that name wins, so a second row with the same name would not be reached.
  for (const Command& entry : table)
    if (entry.name == command) {
      found = &entry;
      break;
    }
  // Answered on the caller's thread whatever the row's kind, before the arguments are parsed.
  if (!found || !found->body) {
    Reply reply = refuse(fmt::format("Command {} not found", command));
    respond(reply.outcome, std::move(reply.json_text));
    return;
  }
  if (found->runs == Runs::Sync) {
    // The responder has been called by the time this returns, unless the body answers `later`; a
    // synchronous row should not, as its caller expects the answer on return.
    deliver(app, run(*found, app, args_json), std::move(respond));
    return;
  }
  // The task owns everything it needs: the call outlives this frame. The table row is
  // static data. A transfer command's first steps run here too, so that what needs no
  // transfer never waits behind one.
  app.spawn([&app, found, args = std::string(args_json), respond = std::move(respond)]() mutable {
    // Parses the task's own copy of the arguments, since the caller's view may be gone by now.
    // `app` is held by reference and must outlive the task.
    deliver(app, run(*found, app, args), std::move(respond));
  });
}

void invoke_handler(AppHandle& app, std::string_view command, std::string_view args_json, Responder respond) {
  dispatch(kCommands, app, command, args_json, std::move(respond));
}

} // namespace lodera::commands
