#pragma once
// The ownership marker ".lodera-owner": names the account, server and zone whose mirror
// a folder holds, so one folder never mixes two mirrors. The token itself is never
// written, only its fingerprint.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/local_fs.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::sync {

inline constexpr std::string_view kOwnerMarkerName = ".lodera-owner";

struct Owner {
  std::string user;
  std::string host;
  std::string zone;
  std::string credential; // fingerprint of the access token

  bool operator==(const Owner&) const = default;
};

// First 8 bytes of SHA-256 of the text's bytes, as 16 lower-case hex digits.
std::string fingerprint(std::string_view text);

// The marker's exact bytes: six lines, two-blank indent, no final line feed. Only '"',
// '\' and characters below U+0020 are escaped. Fails (`Other` "marqueur de
// propriétaire : {}") when a field is not valid UTF-8.
Result<std::string> owner_marker_text(const Owner& owner);

// Reads marker text: one object holding each of the four keys exactly once with a
// string value (other members skipped), or an array of exactly four strings, with
// nothing but JSON white space around. Anything else is none.
std::optional<Owner> parse_owner_marker(std::string_view text);

// The marker of a folder, or none for any failure (no file, not a regular file,
// unreadable, not UTF-8, not a valid marker). Never logs.
std::optional<Owner> read_owner_marker(const std::filesystem::path& folder);
// The same through a given file system; a link in the marker's place is never followed.
std::optional<Owner> read_owner_marker(LocalFs& fs, const std::filesystem::path& folder);

// The pass's marker step: writes the marker when the folder has none (a link in its
// place is never followed; the host without the user information of the address,
// `http::without_user_info`), accepts a marker equal to `owner` (hosts compared without
// their user information), and refuses any other
// with `WrongOwner` before anything else of the pass has run.
Result<void> ensure_owner_marker(const std::filesystem::path& folder, const Owner& owner);
// The same through a given file system (tests pass one that injects faults).
Result<void> ensure_owner_marker(LocalFs& fs, const std::filesystem::path& folder, const Owner& owner);

// The account a folder is offered to: user name and access token (never logged).
struct Account {
  std::string username;
  std::string token;
};

// The folder-choice check on its inputs: a folder without a marker is accepted; a marked
// folder is accepted only for the same user name and token fingerprint, and refused
// (`WrongOwner`) when no account is connected.
Result<void> check_folder_owner(const std::filesystem::path& folder, const std::optional<Account>& account);

// The same check with the active account copied out of `AppState` (the `dav_client`
// lock is taken only when the folder holds a marker, and only for the copy).
Result<void> check_folder_choice(AppState& state, const std::filesystem::path& folder);

} // namespace lodera::sync
