/*
 * Turns each command about the cloud service into one request and its answer into JSON for the
 * page. Most go through exchange, which obtains a client, posts the body and reads the record;
 * answered then converts the record or passes the error on. share_file performs these steps itself
 * because it also has a password to overwrite, both in its options and in the request body.
 */
#include "commands/cloud.hpp"

#include <utility>

#include "auth/credentials.hpp"
#include "cloud/client.hpp"
#include "composition/app_state.hpp"

namespace lodera::commands {

namespace {

// Overwrites a secret held by this call when the call ends, whichever way it ends.
class WipeOnExit {
public:
  // Keeps a reference, not a copy, so the guarded string must be declared before its guard: locals
  // are destroyed in reverse order, and the wipe then runs while the string still exists.
  explicit WipeOnExit(std::string& secret) : m_secret(secret) {}
  ~WipeOnExit() { auth::wipe(m_secret); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
  std::string& m_secret;
};

// One action through the frame: a fresh client, one request, the record read strictly.
template <class Record>
Result<Record> exchange(AppHandle& app, AppState& state, const cloud::ActionBody& body) {
  auto client = cloud::cloud_client(app, state);
  if (!client) return fail(std::move(client.error()));
  // Placed after the client check, since there is no token to guard on failure. The result of the
  // post is built before the guard runs, so the request still has its token.
  WipeOnExit token(client->token);
  return cloud::post_action<Record>(*client, body);
}

// The counterpart of exchange for actions that report only success or an error.
Result<void> exchange_unit(AppHandle& app, AppState& state, const cloud::ActionBody& body) {
  auto client = cloud::cloud_client(app, state);
  if (!client) return fail(std::move(client.error()));
  WipeOnExit token(client->token);
  return cloud::post_action_unit(*client, body);
}

cloud::ActionBody body_with(std::string_view action, std::string_view key, const std::string& value) {
  cloud::ActionBody body = cloud::action_body(action);
  body[std::string(key)] = value;
  return body;
}

// Takes the record by value so its error can be moved out; `write` is called only on success.
template <class Record, class Write>
Result<nlohmann::ordered_json> answered(Result<Record> record, Write&& write) {
  if (!record) return fail(std::move(record.error()));
  return write(*record);
}

} // namespace

Result<nlohmann::ordered_json> list_processing(AppHandle& app, AppState& state) {
  // The service wraps the list in a record, while the page gets the bare array.
  return answered(exchange<cloud::ProcessingList>(app, state, cloud::action_body("processing")),
                  [](const cloud::ProcessingList& list) { return cloud::to_json_array(list.processing); });
}

Result<nlohmann::ordered_json> get_storage(AppHandle& app, AppState& state) {
  return answered(exchange<cloud::Storage>(app, state, cloud::action_body("storage")),
                  [](const cloud::Storage& storage) { return cloud::to_json(storage); });
}

Result<nlohmann::ordered_json> list_devices(AppHandle& app, AppState& state) {
  return answered(exchange<cloud::Devices>(app, state, cloud::action_body("devices")),
                  [](const cloud::Devices& list) { return cloud::to_json_array(list.devices); });
}

Result<void> revoke_device(AppHandle& app, AppState& state, const std::string& id) {
  return exchange_unit(app, state, body_with("revokeDevice", "id", id));
}

Result<nlohmann::ordered_json> list_guides(AppHandle& app, AppState& state) {
  return answered(exchange<cloud::Guides>(app, state, cloud::action_body("guides")),
                  [](const cloud::Guides& list) { return cloud::to_json_array(list.guides); });
}

Result<nlohmann::ordered_json> get_guide(AppHandle& app, AppState& state, const std::string& slug) {
  return answered(exchange<cloud::Guide>(app, state, body_with("guide", "slug", slug)),
                  [](const cloud::Guide& guide) { return cloud::to_json(guide); });
}

Result<nlohmann::ordered_json> share_file(AppHandle& app, AppState& state, const std::string& path,
                                          cloud::ShareOptions options) {
  std::string password_copy;
  // `options` is this call's own copy, and it is guarded before the client is requested so that
  // the early return wipes it too. Without a password the reference still has to bind to
  // something, hence the empty password_copy.
  WipeOnExit password(options.password ? *options.password : password_copy);
  auto client = cloud::cloud_client(app, state);
  if (!client) return fail(std::move(client.error()));
  WipeOnExit token(client->token);

  cloud::ActionBody body = cloud::share_body(path, options);
  auto sent = body.find("password");
  // share_body has put the password into the body as well. get_ptr reaches the string inside the
  // JSON value itself, where reading it by value would only wipe a further copy. The body must not
  // be changed from here on, or the pointer could dangle.
  std::string* in_body = sent != body.end() && sent->is_string() ? sent->get_ptr<std::string*>() : nullptr;
  // Declared after `body`, so it runs before the body is destroyed. If the body has no password
  // member, or one that is not a string, it falls back to password_copy.
  WipeOnExit body_password(in_body ? *in_body : password_copy);

  return answered(cloud::post_action<cloud::NewShare>(*client, body),
                  [](const cloud::NewShare& share) { return cloud::to_json(share); });
}

Result<nlohmann::ordered_json> list_share_links(AppHandle& app, AppState& state, const std::string& path) {
  return answered(exchange<cloud::Links>(app, state, body_with("links", "path", path)),
                  [](const cloud::Links& list) { return cloud::to_json_array(list.links); });
}

Result<void> revoke_share_link(AppHandle& app, AppState& state, const std::string& id) {
  return exchange_unit(app, state, body_with("revokeLink", "id", id));
}

// An absent key is refused by args.value; a null counts as present and is left to the record
// reader. Its error goes out through kind_only, so a password given in the wrong shape is not
// repeated on the page.
ArgResult<cloud::ShareOptions> read_share_options_arg(const Args& args) {
  constexpr std::string_view key = "options";
  auto node = args.value(key);
  if (!node) return std::unexpected(node.error());
  auto options = cloud::read_share_options_record(**node);
  if (!options) return std::unexpected(invalid_args_text(key, args.command(), options.error().kind_only()));
  return std::move(*options);
}

} // namespace lodera::commands
