#pragma once
// The shape of the dispatcher's table and the answers a command body gives. The table
// itself lives in dispatcher.cpp; binding a body there is a one-line change.

#include <array>
#include <functional>
#include <optional>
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
  // Set by `later`: the answer is the one `transfer` makes in the transfer queue, in the
  // turn `turn`; `outcome` and `json_text` are unused.
  std::function<Reply()> transfer = nullptr;
  std::string turn = {};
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
// The answer that `transfer` will make in the transfer queue, one at a time per `turn`
// (empty: no turn to wait for).
Reply later(std::string turn, std::function<Reply()> transfer);

// Transfer: a task whose first steps answer at once when they can; what needs a
// transfer waits in the transfer queue (`AppHandle::spawn_transfer`).
enum class Runs { Sync, Task, Transfer };

// The JSON type a named argument must have. `Record` is any value (null included) that
// the body reads with a record reader of its own, which answers the shell's texts too.
enum class ArgType { Text, Boolean, OptionalBoolean, Record };

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::Text;
};

// No command takes more than two named arguments.
inline constexpr std::size_t kMaxArgs = 2;
using ArgSpecs = std::array<ArgSpec, kMaxArgs>; // unused slots have an empty key

// Answers the command. The dispatcher has already read every argument its row declares,
// in order, and refused the call with the reader's text at the first one missing or
// mistyped, so the body may take `*args.text(key)` and the like for those keys.
// nullptr: the body is not in this build, and the name answers as unknown.
using Body = Reply (*)(AppHandle& app, const Args& args);

struct Command {
  std::string_view name;
  Runs runs;
  ArgSpecs args;
  Body body;
};

// The first declared argument that cannot be read, as the shell's refusal text.
std::optional<std::string> check_args(const ArgSpecs& specs, const Args& args);

// The program's 32 commands, in table order.
std::span<const Command> command_table();

// How many commands of the table run on the caller's thread and how many as tasks.
struct RunCounts {
  std::size_t sync = 0;
  std::size_t task = 0;
};
constexpr RunCounts run_counts(std::span<const Command> table) {
  RunCounts counts;
  for (const Command& command : table) (command.runs == Runs::Sync ? counts.sync : counts.task) += 1;
  return counts;
}

// Dispatches one call over `table`: an exact, case-sensitive name match; unknown names
// and unbound bodies answer "Command {} not found" at once; a synchronous command runs
// here and answers before this returns; a task command is moved whole into
// `app.spawn` (arguments read at the start of the task) and answers from there, or,
// when its body answers `later`, from the transfer queue. Every call is answered exactly
// once, a stray exception of a body or a transfer as `Other`. `table` must outlive every
// task it starts.
void dispatch(std::span<const Command> table, AppHandle& app, std::string_view command, std::string_view args_json,
              Responder respond);

} // namespace lodera::commands
