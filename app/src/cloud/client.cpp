/*
 * Builds a client for the service's action endpoint and carries out one POST with it. The settings
 * supply the address and space id, the credential store supplies the token, and the body builders
 * supply the JSON to send. detail::exchange does the sending, the logging, the judging of the
 * status and the size-limited reading; what the text must contain is left to its callers.
 */
#include "cloud/client.hpp"

#include "auth/credentials.hpp"
#include "composition/app_state.hpp"
#include "config/settings.hpp"

namespace lodera::cloud {

// Owns `token` from the call on: it is wiped when no HTTP client can be made, and otherwise moved
// into the result.
Result<CloudClient> build_cloud_client(std::string_view app_url, std::string token) {
  auto http = http::HttpClient::create();
  if (!http) {
    auth::wipe(token);
    return fail(std::move(http.error()));
  }
  std::string_view base = app_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string endpoint(base);
  endpoint += CLOUD_API_PATH;
  return CloudClient{std::move(endpoint), std::move(token), std::move(*http)};
}

Result<CloudClient> cloud_client(AppState& state, CredentialStore& store) {
  auto settings = config::settings_snapshot(state.settings);
  if (!settings.spaceId) return fail(AppError::not_connected());
  auto token = auth::read_token(store, *settings.spaceId);
  if (!token) return fail(std::move(token.error()));
  // Two layers: the outer result tells whether the store could be read, the inner optional whether
  // it holds a token for this space.
  if (!*token) return fail(AppError::not_connected());
  return build_cloud_client(settings.appUrl, std::move(**token));
}

Result<CloudClient> cloud_client(AppHandle& app, AppState& state) { return cloud_client(state, app.credentials()); }

ActionBody action_body(std::string_view action) {
  ActionBody body = ActionBody::object();
  body["action"] = std::string(action);
  return body;
}

ActionBody share_body(std::string_view path, const ShareOptions& options) {
  ActionBody body = action_body("share");
  body["path"] = std::string(path);
  body["scope"] = std::string(share_scope_name(options.scope));
  body["level"] = std::string(share_level_name(options.level));
  // Wrapping both branches in ActionBody gives the conditional one type and lets the absent case
  // be written as null.
  body["expiryDays"] = options.expiryDays ? ActionBody(*options.expiryDays) : ActionBody(nullptr);
  body["password"] = options.password ? ActionBody(*options.password) : ActionBody(nullptr);
  body["requireEmail"] = options.requireEmail;
  return body;
}

std::string encode_body(const ActionBody& body) {
  // Compact, with non-ASCII text left unescaped. The `replace` handler turns invalid UTF-8 into
  // U+FFFD, where the default would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace detail {

AppError unreadable(std::string_view action, std::string_view why) {
  return AppError::protocol(fmt::format("réponse de « {} » illisible : {}", action, why));
}

Result<std::string> exchange(const CloudClient& client, const ActionBody& body, std::string& action) {
  auto name = body.find("action");
  // Set before anything can fail, so that the caller can name the action in its own errors; "?"
  // stands in when the body has no text action.
  action = name != body.end() && name->is_string() ? name->get<std::string>() : std::string("?");

  std::string payload = encode_body(body);
  http::Request request("POST", client.endpoint);
  request.header("Authorization", "Bearer " + client.token, http::Sensitive::Yes);
  request.header("Content-Type", "application/json");
  request.body(std::move(payload));

  auto response = client.http->send(std::move(request));
  if (!response) return fail(response.error().to_network());

  // Logged before the status is judged, so refused requests leave a line too.
  log::info(log::target::cloud, "POST {} [{}] → {}", http::without_user_info(client.endpoint), action,
            http::status_text(response->status()));
  if (auto judged = status_to_error(response->status()); !judged) return fail(std::move(judged.error()));

  // An answer past the cap is refused without reading the rest: the connection is
  // dropped rather than drained.
  auto too_large = [&] { return unreadable(action, fmt::format("plus de {} octets", CLOUD_ANSWER_MAX_BYTES)); };
  if (auto length = response->content_length(); length && *length > CLOUD_ANSWER_MAX_BYTES) return fail(too_large());
  std::string text;
  for (;;) {
    auto chunk = response->next_chunk();
    // A body that breaks off is named as the HTTP layer names it, not as a decoding fault.
    if (!chunk) return fail(unreadable(action, chunk.error().text()));
    if (chunk->empty()) return text;
    // `text` never exceeds the cap, so the subtraction cannot wrap. With 4194300 bytes read, a
    // chunk of 4 still fits and one of 5 is refused.
    if (chunk->size() > CLOUD_ANSWER_MAX_BYTES - text.size()) return fail(too_large());
    text.append(*chunk);
  }
}

} // namespace detail

Result<void> post_action_unit(const CloudClient& client, const ActionBody& body) {
  std::string action;
  auto text = detail::exchange(client, body, action);
  if (!text) return fail(std::move(text.error()));
  if (!read_any_value(*text)) return fail(detail::unreadable(action));
  return {};
}

} // namespace lodera::cloud
