// Feeds arbitrary bytes to the minisign readers: the public key file and the signature
// file. The first byte chooses whether the rest is handed over as it is (the Base64 layer)
// or as the decoded text of a file, encoded here, so that the line and field checks are
// reached. The key is one made for the fuzzer (seed 1..32, key id "fuzz-key"); the seed
// corpus holds its signatures of the content "lodera", both algorithms, so that the
// checks of the signatures themselves are reached too. Nothing may crash, hang or read
// outside its input, and no signature may hold over a changed file or comment.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <sodium.h>
#include <unistd.h>

#include "update/minisign.hpp"

namespace {

using namespace lodera;

constexpr std::string_view kContent = "lodera";

struct Fixture {
  update::MinisignKey key;
  std::array<std::uint8_t, 64> digest{};
  std::filesystem::path file;
};

const Fixture& fixture() {
  static const Fixture made = [] {
    if (sodium_init() < 0) std::abort();
    Fixture f;
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    std::array<std::uint8_t, 64> secret{};
    crypto_sign_seed_keypair(f.key.public_key.data(), secret.data(), seed.data());
    constexpr std::string_view id = "fuzz-key";
    std::copy(id.begin(), id.end(), f.key.key_id.begin());
    crypto_generichash(f.digest.data(), f.digest.size(), reinterpret_cast<const unsigned char*>(kContent.data()),
                       kContent.size(), nullptr, 0);
    // The legacy algorithm reads the signed file itself: one in the working folder.
    char name[] = "lodera-fuzz-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0 || ::write(fd, kContent.data(), kContent.size()) != static_cast<ssize_t>(kContent.size())) std::abort();
    ::close(fd);
    f.file = std::filesystem::absolute(name);
    std::atexit([] { std::filesystem::remove(fixture().file); });
    return f;
  }();
  return made;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

void check(std::string_view base64_file) {
  const Fixture& f = fixture();
  (void)update::parse_public_key(base64_file);
  auto verified = update::verify_minisign(f.key, base64_file, f.digest, f.file);
  if (verified) {
    // What holds for the file must fail for another one.
    auto other = f.digest;
    other[0] ^= 1;
    auto forged = update::verify_minisign(f.key, base64_file, other, "/nonexistent");
    if (forged) __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.empty()) return 0;
  std::string_view rest = bytes.substr(1);
  if (bytes[0] & 1)
    check(rest);
  else
    check(base64(rest));
  return 0;
}
