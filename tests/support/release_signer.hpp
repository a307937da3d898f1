#pragma once
// A signing key made for a test, writing public keys and signatures in the format
// releases are signed in, so updater tests never need a key of the product.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lodera::testing {

class ReleaseSigner {
public:
  enum class Algorithm { Prehashed, Legacy }; // "ED" and "Ed"

  ReleaseSigner();
  // The key pair of a 32-byte seed, with this key id: the same key again in a later run.
  ReleaseSigner(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 8>& id);
  // Base64 of the whole public key file, as the build option holds it.
  std::string public_key_base64() const;
  // Base64 of the whole signature file of `content`.
  std::string sign(std::string_view content, Algorithm algorithm = Algorithm::Prehashed,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:lodera-0.3.0") const;
  // The same, with the trusted comment's line replaced after signing.
  std::string sign_then_alter_comment(std::string_view content, std::string_view new_comment) const;

  std::array<std::uint8_t, 8> key_id{};

private:
  std::array<std::uint8_t, 32> m_public{};
  std::array<std::uint8_t, 64> m_secret{};
};

std::string base64(std::string_view bytes);

// What a staged file may be: the kinds of program a release host could serve.
enum class ProgramImage {
  LinuxX86_64,  // an ELF x86-64 executable
  AppImage,     // the same with the AppImage magic (type 2)
  LinuxAarch64, // an ELF executable for ARM 64
  Relocatable,  // an ELF x86-64 object file, not an executable (e_type 1)
  WindowsExe,   // "MZ…", a Windows program
  Text,         // no program at all
};

// A small file of that kind: a 64-byte header, then `body`.
std::string program_image(ProgramImage kind, std::string_view body = "");

} // namespace lodera::testing
