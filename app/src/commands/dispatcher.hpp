#pragma once
// The page's commands: one entry point that the shell's bridge calls for every program
// command. Synchronous commands answer before it returns, on the caller's (event-loop)
// thread; the others start a detached task and answer from a worker thread when it ends.
// Every call is answered exactly once.

#include <functional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"

namespace lodera::commands {

enum class Outcome { Resolved, Rejected };

// `json_text` is the answer as JSON text: the command's value when resolved; when rejected,
// the {"code","message"} object of a failed body, or a JSON string holding the shell's own
// refusal text (unknown command, missing or mistyped argument).
using Responder = std::function<void(Outcome outcome, std::string json_text)>;

void invoke_handler(AppHandle& app, std::string_view command, std::string_view args_json, Responder respond);

} // namespace lodera::commands
