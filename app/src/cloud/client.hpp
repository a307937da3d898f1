#pragma once
// The client of the service's action endpoint: one address, always POST with a bearer
// token, the body naming the action. A client is built for one operation and dropped
// with it; the token is read from the credential store each time, never cached.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/records.hpp"
#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "webdav/http.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::cloud {

inline constexpr std::string_view CLOUD_API_PATH = "/api/drive/desktop";

// The largest answer body read from the endpoint. Its longest real answers (a guide's
// text, a space's share links) stay within a few hundred KiB; 4 MiB leaves ten times
// that, while the tree a JSON text is parsed into (several times its size, made more
// than once by the readers) stays a few tens of MiB at worst. A larger answer is
// `Protocol`, and the rest of it is never read.
inline constexpr std::size_t CLOUD_ANSWER_MAX_BYTES = 4u * 1024 * 1024;

struct CloudClient {
  std::string endpoint; // appUrl without its trailing "/" characters + CLOUD_API_PATH
  std::string token;    // never logged, never shown
  std::shared_ptr<http::HttpClient> http;
};

// Failure: `Other` "client HTTP : {}".
Result<CloudClient> build_cloud_client(std::string_view app_url, std::string token);

// The client of the active space: `NotConnected` without a space id or without a stored
// token; the store's `Keychain` error when it fails. Reads the settings under their lock
// only for the copy, and the store after releasing it. Sends nothing, logs nothing.
Result<CloudClient> cloud_client(AppState& state, CredentialStore& store);
Result<CloudClient> cloud_client(AppHandle& app, AppState& state);

// A request body: members sorted by key (std::map), written compactly, so the keys go on
// the wire in ascending byte order whatever order they were added in.
using ActionBody = nlohmann::json;
ActionBody action_body(std::string_view action);
// The body of "share": every member present, an absent expiry or password as null.
ActionBody share_body(std::string_view path, const ShareOptions& options);
// The bytes sent for a body.
std::string encode_body(const ActionBody& body);

namespace detail {
// Sends the action, logs its line, maps the status and answers the whole answer body
// (`Protocol` past CLOUD_ANSWER_MAX_BYTES).
// `action` receives the name used in the log and in error texts.
Result<std::string> exchange(const CloudClient& client, const ActionBody& body, std::string& action);
// `Protocol` "réponse de « {action} » illisible : {why}"; `why` defaults to the HTTP
// layer's phrase for a body that is not the expected record.
AppError unreadable(std::string_view action, std::string_view why = transport_phrase(TransportFailure::Decode));
} // namespace detail

// Sends the action and reads the answer as the record `T`. Errors: `Network` when no
// status came back (no log line); the status's kind outside 100..299 (body unread);
// `Protocol` "réponse de « {action} » illisible : {}" with the HTTP layer's description
// when the body cannot be received ("request or response body error for url (...)"),
// "plus de 4194304 octets" past CLOUD_ANSWER_MAX_BYTES, or "error decoding response
// body" when it is not a valid `T`.
template <class T>
Result<T> post_action(const CloudClient& client, const ActionBody& body) {
  std::string action;
  auto text = detail::exchange(client, body, action);
  if (!text) return fail(std::move(text.error()));
  auto record = read_answer<T>(*text);
  if (!record) return fail(detail::unreadable(action));
  return std::move(*record);
}

// The same request; the answer must be one JSON value of any kind, which is dropped.
Result<void> post_action_unit(const CloudClient& client, const ActionBody& body);

} // namespace lodera::cloud
