/*
 * Checks minisign signatures with libsodium and computes the BLAKE2b-512 digest they are checked
 * against. Keys and signatures come as Base64 of a whole text file, so each is decoded once to
 * reach its lines, and the lines that hold binary data are decoded again. A caller feeds a
 * FileHasher as bytes arrive, takes the digest once, and hands it to verify_minisign with the key
 * from parse_public_key. Failures come back as French text that starts with the part at fault, key
 * or signature.
 */
#include "update/minisign.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <cstdlib>

#include <sodium.h>

#include "core/fd_io.hpp"

namespace lodera::update {

namespace {

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return std::unexpected("libsodium indisponible");
  // Four characters give three bytes, and the extra 3 cover a last group that the division drops:
  // 10 characters get 2 * 3 + 3 = 9 bytes where at most 7 are needed.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // Blanks and line ends are skipped, so wrapped text decodes too. With no end pointer passed,
  // libsodium fails on any other leftover character instead of stopping in front of it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected("Base64 illisible");
  out.resize(length);
  return out;
}

// Lines without their "\r\n" or "\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's buffer, so the decoded string must outlive them.
  std::vector<std::string_view> lines;
  // Blank lines in the middle are kept, so line positions hold, but a final line end adds no empty
  // line: "a\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends with the space, because what follows it is exactly the text the global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

} // namespace

struct FileHasher::State {
  crypto_generichash_state state;
};

FileHasher::FileHasher() : m_state(std::make_unique<State>()) {
  // A constructor has no result to report a failure through, and hashing must not start without
  // the library.
  if (sodium_init() < 0) std::abort();
  // No key, and a 64-byte result: the length has to match the one asked for in finish().
  crypto_generichash_init(&m_state->state, nullptr, 0, 64);
}
FileHasher::~FileHasher() = default;

void FileHasher::update(std::string_view bytes) {
  crypto_generichash_update(&m_state->state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Closes the hash state, so it is called once, after the last update().
std::array<std::uint8_t, 64> FileHasher::finish() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&m_state->state, digest.data(), digest.size());
  return digest;
}

std::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return std::unexpected("clé publique : " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return std::unexpected("clé publique : format inconnu");
  auto raw = decode_base64(lines[1]);
  // 42 bytes are 2 for "Ed", 8 for the key id and 32 for the key, which gives the offsets 2 and 10
  // below.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected("clé publique : format inconnu");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view base64_signature_file,
                                                        const std::array<std::uint8_t, 64>& digest,
                                                        const std::filesystem::path& file) {
  auto text = decode_base64(base64_signature_file);
  if (!text) return std::unexpected("signature : " + text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("signature : format inconnu");
  auto raw = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature is a bare 64 bytes.
  if (!raw || raw->size() != 74 || !global || global->size() != 64)
    return std::unexpected("signature : format inconnu");
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return std::unexpected("signature : algorithme inconnu");
  // The id only serves to name the cause early; the proof is in the two signature checks.
  if (std::memcmp(raw->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected("signature : faite avec une autre clé");
  const auto* signature = reinterpret_cast<const unsigned char*>(raw->data() + 10);

  int verified = -1;
  // Here the 64-byte digest is itself the signed message, so the file is not read again.
  if (algorithm == "ED") {
    verified = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.public_key.data());
  } else {
    // The legacy form signs the whole file, which has to be read back whole: only a file
    // small enough to hold in memory is checked that way.
    OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    // The size is taken from the open descriptor, so it belongs to the same file that is read
    // below.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return std::unexpected("signature : fichier illisible");
    if (static_cast<std::uint64_t>(info.st_size) > kMaxLegacySignedBytes)
      return std::unexpected("signature : fichier trop grand pour l'ancien algorithme « Ed »");
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("signature : fichier illisible");
      if (n == 0) break;
      // Counted again while reading, since the file may have grown after its size was taken.
      if (content.size() + static_cast<std::size_t>(n) > kMaxLegacySignedBytes)
        return std::unexpected("signature : fichier trop grand pour l'ancien algorithme « Ed »");
      content.append(buffer, static_cast<std::size_t>(n));
    }
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(content.data()),
                                           content.size(), key.public_key.data());
  }
  if (verified != 0) return std::unexpected("signature : ne correspond pas au fichier");

  const std::string_view trusted = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment's text, without
  // algorithm, key id or prefix. This ties the comment to this one signature: it cannot be moved
  // to another file's.
  std::string signed_part(raw->data() + 10, 64);
  signed_part.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.public_key.data()) != 0)
    return std::unexpected("signature : commentaire de confiance altéré");
  // Copied, since the view points into the decoded text, which ends with this call.
  return std::string(trusted);
}

} // namespace lodera::update
