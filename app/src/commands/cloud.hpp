#pragma once
// The account's features on the service's action endpoint: documents being processed,
// storage, devices, guides and share links. Each call builds a fresh client from the
// settings and the credential store, sends one action and hands the service's record on
// (a list command answers the array inside the service's wrapper). Nothing is cached,
// retried or written; the only trace is the client's one log line per answered request.
// Blocking: run them on a task, never on the event-loop thread.

#include <string>

#include <nlohmann/json.hpp>

#include "cloud/records.hpp"
#include "commands/args.hpp"
#include "core/app_handle.hpp"
#include "core/error.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::commands {

Result<nlohmann::ordered_json> list_processing(AppHandle& app, AppState& state);
Result<nlohmann::ordered_json> get_storage(AppHandle& app, AppState& state);

Result<nlohmann::ordered_json> list_devices(AppHandle& app, AppState& state);
// The id is sent as given; the service's answer must be one JSON value, then dropped.
Result<void> revoke_device(AppHandle& app, AppState& state, const std::string& id);

Result<nlohmann::ordered_json> list_guides(AppHandle& app, AppState& state);
Result<nlohmann::ordered_json> get_guide(AppHandle& app, AppState& state, const std::string& slug);

// Answers the new link as {url, filename}. The password in `options` goes into the
// request body and nowhere else.
Result<nlohmann::ordered_json> share_file(AppHandle& app, AppState& state, const std::string& path,
                                          cloud::ShareOptions options);
Result<nlohmann::ordered_json> list_share_links(AppHandle& app, AppState& state, const std::string& path);
Result<void> revoke_share_link(AppHandle& app, AppState& state, const std::string& id);

// The `options` argument of `share_file`, read as the shell reads arguments: the refusal
// is "invalid args `options` for command `share_file`: {description}", naming the first
// fault (present members in the byte order of their keys, then the missing ones). A value
// the caller sent is never repeated in it: only its kind is named, since a misplaced
// password or PIN could stand there.
ArgResult<cloud::ShareOptions> read_share_options_arg(const Args& args);

} // namespace lodera::commands
