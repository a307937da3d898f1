#pragma once
// Verification of minisign signatures, the format releases are signed in.
//
// A public key file: an "untrusted comment:" line, then Base64 of "Ed" + 8-byte key id +
// 32-byte Ed25519 key. A signature file: an "untrusted comment:" line, Base64 of the
// algorithm ("ED": the file's BLAKE2b-512 is signed; "Ed": the file itself) + key id +
// 64-byte signature, a "trusted comment:" line, and Base64 of the global signature over
// the signature and the trusted comment's text. Both signatures must hold.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace lodera::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key from the Base64 text of a whole public key file (what the build option holds).
std::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_file);

// BLAKE2b-512 of a file, fed piece by piece while it downloads.
class FileHasher {
public:
  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;
  void update(std::string_view bytes);
  std::array<std::uint8_t, 64> finish();

private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The largest file checked against a legacy "Ed" signature, which has to be read into
// memory whole; releases are signed the other way ("ED", minisign's default).
inline constexpr std::uint64_t kMaxLegacySignedBytes = std::uint64_t{64} << 20;

// Checks `base64_signature_file` against `key` for the file at `file` whose BLAKE2b-512
// is `digest` (a legacy "Ed" signature reads the file itself, when it is no larger than
// kMaxLegacySignedBytes). Answers the trusted comment, or why the signature does not hold.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view base64_signature_file,
                                                        const std::array<std::uint8_t, 64>& digest,
                                                        const std::filesystem::path& file);

} // namespace lodera::update
