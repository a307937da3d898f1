#pragma once
// The shape of the dispatcher's table and the answers a command body gives. The table
// itself lives in dispatcher.cpp; binding a body there is a one-line change.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "core/error.hpp"

namespace lodera::commands {

struct Reply {
  Outcome outcome;
  std::string json_text;
};

// The shell's own refusal: a plain text, sent as a JSON string.
Reply refuse(std::string_view text);
// A success with its value already written as JSON.
Reply resolved(std::string json_text);
// A body's failure as its {"code","message"} object.
Reply rejected(const AppError& error);

// A body's result: its value written by `write` (value -> JSON text), or its error.
template <class T, class Write>
Reply answer(const Result<T>& result, Write&& write) {
  if (!result) return rejected(result.error());
  return resolved(write(*result));
}
// A body with nothing to answer: null, or its error.
Reply answer_null(const Result<void>& result);

enum class Runs { Sync, Task };

// Obtains its inputs (app handle, then `AppState`, then the named arguments in table
// order; an argument that cannot be read answers `refuse` with the reader's text) and
// answers. nullptr: the body is not in this build, and the name answers as unknown.
using Body = Reply (*)(AppHandle& app, const Args& args);

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

// The program's 32 commands, in table order.
std::span<const Command> command_table();

// Dispatches one call over `table`: an exact, case-sensitive name match; unknown names
// and unbound bodies answer "Command {} not found" at once; a synchronous command runs
// here and answers before this returns; a task command is moved whole into
// `app.spawn` (arguments read at the start of the task) and answers from there. Every
// call is answered exactly once, a stray exception of a body as `Other`. `table` must
// outlive every task it starts.
void dispatch(std::span<const Command> table, AppHandle& app, std::string_view command, std::string_view args_json,
              Responder respond);

} // namespace lodera::commands
