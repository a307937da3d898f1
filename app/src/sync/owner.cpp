/*
 * Binds a local folder to one account through a small JSON marker kept inside it, and refuses the
 * folder when that marker names another owner. Both readers end in parse_owner_marker, which gives
 * none for malformed text, so callers see a damaged marker and an absent one alike. On none,
 * ensure_owner_marker writes a marker built by owner_marker_text, whereas check_folder_owner and
 * check_folder_choice write nothing and accept the folder. Credentials are compared as
 * fingerprints, so the token itself is not needed in the marker.
 */
#include "sync/owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "composition/app_state.hpp"
#include "core/fd_io.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "webdav/http.hpp"

namespace lodera::sync {

namespace {

// A marker is a few hundred bytes; anything far larger is not one, and is not worth
// holding in memory.
constexpr std::size_t kMarkerReadLimit = 1 << 20;

// Values come back in the order of `fields`, whatever their order in the JSON; one that is null or
// not a string voids the whole marker.
std::optional<Owner> owner_from_object(const json::Node& node) {
  static constexpr std::string_view fields[] = {"user", "host", "zone", "credential"};
  auto found = json::read_fields(node, fields, "struct Owner");
  if (!found) return std::nullopt;
  std::array<std::string, 4> values;
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Node* value = (*found)[i];
    if (!value || value->type != json::NodeType::String) return std::nullopt;
    values[i] = value->text;
  }
  return Owner{values[0], values[1], values[2], values[3]};
}

// The array form carries no names, so position decides: user, host, zone, credential. Three or
// five items give none.
std::optional<Owner> owner_from_array(const json::Node& node) {
  if (node.items.size() != 4) return std::nullopt;
  std::array<std::string, 4> values;
  for (std::size_t i = 0; i < 4; ++i) {
    if (node.items[i].type != json::NodeType::String) return std::nullopt;
    values[i] = node.items[i].text;
  }
  return Owner{values[0], values[1], values[2], values[3]};
}

} // namespace

// The first 8 bytes of the SHA-256 digest as 16 lowercase hex digits, zero-padded (byte 10 gives
// "0a"); empty when hashing fails. Another hash or length would stop existing markers from
// matching in check_folder_owner.
std::string fingerprint(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) return {};
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Refuses a value that is not UTF-8, since parse_owner_marker would reject the resulting marker on
// the next read.
Result<std::string> owner_marker_text(const Owner& owner) {
  const std::pair<std::string_view, const std::string*> members[] = {
      {"user", &owner.user}, {"host", &owner.host}, {"zone", &owner.zone}, {"credential", &owner.credential}};
  std::string out = "{\n";
  for (std::size_t i = 0; i < 4; ++i) {
    if (!json::is_valid_utf8(*members[i].second))
      return fail(AppError::other(fmt::format("marqueur de propriétaire : invalid UTF-8 in `{}`", members[i].first)));
    out += "  ";
    append_quoted(out, members[i].first);
    out += ": ";
    append_quoted(out, *members[i].second);
    // JSON allows no trailing comma: members 0 to 2 get one, member 3 only the newline.
    out += i + 1 < 4 ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::optional<Owner> parse_owner_marker(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::nullopt;
  auto node = json::parse(text);
  if (!node) return std::nullopt;
  if (node->type == json::NodeType::Object) return owner_from_object(*node);
  if (node->type == json::NodeType::Array) return owner_from_array(*node);
  return std::nullopt;
}

std::optional<Owner> read_owner_marker(const std::filesystem::path& folder) {
  auto content = read_regular_file(folder / kOwnerMarkerName, kMarkerReadLimit);
  if (!content) return std::nullopt;
  return parse_owner_marker(*content);
}

std::optional<Owner> read_owner_marker(LocalFs& fs, const std::filesystem::path& folder) {
  // open_read refuses a link and anything but a regular file.
  auto file = fs.open_read(folder / kOwnerMarkerName);
  if (!file) return std::nullopt;
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto got = (*file)->read(buffer);
    // A read that fails midway gives none; the part already read is not parsed.
    if (!got) return std::nullopt;
    if (*got == 0) break;
    // Tested before appending, so `content` never grows past the limit; a file of exactly 1048576
    // bytes still passes.
    if (content.size() + *got > kMarkerReadLimit) return std::nullopt;
    content.append(buffer.data(), *got);
  }
  return parse_owner_marker(content);
}

Result<void> ensure_owner_marker(const std::filesystem::path& folder, const Owner& owner) {
  PosixFs disk;
  return ensure_owner_marker(disk, folder, owner);
}

// Three outcomes: a matching marker is left untouched, another owner's ends in wrong_owner with
// nothing written, and an absent or unreadable one leads to the write below.
Result<void> ensure_owner_marker(LocalFs& fs, const std::filesystem::path& folder, const Owner& owner) {
  if (auto marker = read_owner_marker(fs, folder)) {
    // Markers written before held the host with its user information: both sides are
    // read without it.
    if (marker->user == owner.user && http::without_user_info(marker->host) == http::without_user_info(owner.host) &&
        marker->zone == owner.zone && marker->credential == owner.credential)
      return {};
    return fail(AppError::wrong_owner(
        fmt::format("Ce dossier tient le miroir d'un autre compte ({} · {}). Rien n'a été envoyé ni supprimé. Pour le "
                    "reprendre pour ce compte-ci, cliquez « Changer de dossier… » et re-choisissez-le.",
                    marker->user, marker->zone)));
  }
  // The marker lies in the user's folder: the address's password stays out of it.
  Owner written = owner;
  written.host = http::without_user_info(owner.host);
  auto text = owner_marker_text(written);
  if (!text) return fail(text.error());
  auto path = folder / kOwnerMarkerName;
  auto write_error = [&](const std::error_code& error) {
    return fail(AppError::other(fmt::format("écriture de {} : {}", path.string(), error.message())));
  };
  // Only a regular file is ever replaced: a link or a FIFO planted in the marker's place
  // is refused as it always was (the rename would not follow it, but it is not ours).
  if (auto existing = fs.lstat(path)) {
    switch (existing->kind) {
    case FileKind::File: break;
    case FileKind::Link: return write_error(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    case FileKind::Folder: return write_error(std::make_error_code(std::errc::is_a_directory));
    case FileKind::Other: return write_error(std::make_error_code(std::errc::invalid_argument));
    }
  } else if (existing.error() != std::errc::no_such_file_or_directory) {
    // Only a missing file lets the write go ahead; after any other lstat error, what lies at the
    // path is unknown.
    return write_error(existing.error());
  }
  if (auto written = fs.replace_atomically(path, *text); !written) return write_error(written.error());
  return {};
}

// A folder without a readable marker is free to take. With one, the user and the token's
// fingerprint must both match, so without an account every marked folder is refused.
Result<void> check_folder_owner(const std::filesystem::path& folder, const std::optional<Account>& account) {
  auto marker = read_owner_marker(folder);
  if (!marker) return {};
  if (account && marker->user == account->username && marker->credential == fingerprint(account->token)) return {};
  return fail(AppError::wrong_owner(
      fmt::format("Ce dossier tient déjà le miroir d'un autre compte ({} · {}). Ses fichiers seraient envoyés dans "
                  "le drive de ce compte-ci. Choisissez un autre dossier, ou confirmez.",
                  marker->user, marker->zone)));
}

// An unmarked folder is accepted at once, without touching the client's lock.
Result<void> check_folder_choice(AppState& state, const std::filesystem::path& folder) {
  if (!read_owner_marker(folder)) return {};
  std::optional<Account> account;
  {
    // The lock lasts only for this block: the account is copied out, and the marker is read again
    // from disk after its release.
    auto held = state.dav_client.lock();
    if (*held) account = Account{(*held)->username, (*held)->token};
  }
  return check_folder_owner(folder, account);
}

} // namespace lodera::sync
