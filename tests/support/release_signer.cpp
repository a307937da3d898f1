/*
 * Produces minisign-style public keys and signatures with libsodium, plus small program-like byte
 * strings to sign. Keys and signatures are laid out as text with base64 lines inside, and that
 * whole text is base64-encoded once more. The key id goes into both, so a verifier can match a
 * signature to its key.
 */
#include "release_signer.hpp"

#include <cstdlib>

#include <sodium.h>

namespace lodera::testing {

std::string base64(std::string_view bytes) {
  if (sodium_init() < 0) std::abort();
  // The length macro counts the terminating NUL: three bytes need 5, of which 4 remain after the
  // resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1); // the terminating NUL
  return out;
}

ReleaseSigner::ReleaseSigner() {
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(m_public.data(), m_secret.data());
  randombytes_buf(key_id.data(), key_id.size());
}

// The same seed gives the same key pair on every run, which suits fixed expectations. The id is
// stored as given and is not derived from the key.
ReleaseSigner::ReleaseSigner(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 8>& id) {
  if (sodium_init() < 0) std::abort();
  crypto_sign_seed_keypair(m_public.data(), m_secret.data(), seed.data());
  key_id = id;
}

std::string ReleaseSigner::public_key_base64() const {
  // Two tag bytes, the 8-byte id and the 32-byte Ed25519 key make 42 bytes, or 56 base64
  // characters.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw.append(reinterpret_cast<const char*>(m_public.data()), m_public.size());
  return base64("untrusted comment: minisign public key\n" + base64(raw) + "\n");
}

namespace {

// The length pointer is null because an Ed25519 signature is always 64 bytes.
std::string detached(std::string_view message, const std::array<std::uint8_t, 64>& secret) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret.data());
  return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
}

} // namespace

std::string ReleaseSigner::sign(std::string_view content, Algorithm algorithm, std::string_view trusted_comment) const {
  std::string signature;
  if (algorithm == Algorithm::Prehashed) {
    unsigned char digest[64];
    // An unkeyed 64-byte BLAKE2b digest is signed in place of the content.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                       nullptr, 0);
    signature = detached(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), m_secret);
  } else {
    signature = detached(content, m_secret);
  }
  // The tag tells the verifier whether to hash the content first: "ED" for prehashed, "Ed" for
  // direct.
  std::string raw = algorithm == Algorithm::Prehashed ? "ED" : "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw += signature;
  // The second signature covers the 64 signature bytes followed by the trusted comment, without
  // the tag or key id. It ties the comment to this signature, so neither can be swapped alone.
  const std::string global = detached(signature + std::string(trusted_comment), m_secret);
  return base64("untrusted comment: signature from a test key\n" + base64(raw) +
                "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global) + "\n");
}

std::string ReleaseSigner::sign_then_alter_comment(std::string_view content, std::string_view new_comment) const {
  std::string raw;
  {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                       nullptr, 0);
    std::string signature = detached(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), m_secret);
    raw = "ED";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw += signature;
    // Signed over a fixed comment while new_comment is what gets written. The content signature
    // still verifies, but the comment check fails unless new_comment is exactly that fixed text.
    const std::string global = detached(signature + "timestamp:1700000000", m_secret);
    return base64("untrusted comment: x\n" + base64(raw) + "\ntrusted comment: " + std::string(new_comment) + "\n" +
                  base64(global) + "\n");
  }
}

// Builds just enough of a header for a format check, followed by body; nothing here can run as a
// program. Header bytes not set below stay zero.
std::string program_image(ProgramImage kind, std::string_view body) {
  std::string head(64, '\0');
  // Writes the low byte first, as the little-endian mark in the header requires: 183 becomes b7
  // 00.
  auto put16 = [&](std::size_t at, unsigned value) {
    head[at] = static_cast<char>(value & 0xff);
    head[at + 1] = static_cast<char>(value >> 8);
  };
  switch (kind) {
  case ProgramImage::WindowsExe: head.replace(0, 2, "MZ"); return head + std::string(body);
  case ProgramImage::Text: return "#!/bin/sh\necho not a program\n" + std::string(body);
  default: break;
  }
  head.replace(0, 4, "\177ELF");
  head[4] = 2; // 64-bit
  head[5] = 1; // little-endian
  head[6] = 1; // version
  // ELF file type: 1 is a relocatable object, 3 a shared object or position-independent
  // executable.
  put16(16, kind == ProgramImage::Relocatable ? 1 : 3);
  // ELF machine: 183 is AArch64, 62 is x86-64, which the other ELF kinds use too.
  put16(18, kind == ProgramImage::LinuxAarch64 ? 183 : 62);
  if (kind == ProgramImage::AppImage) head.replace(8, 3, std::string("AI\x02", 3));
  return head + std::string(body);
}

} // namespace lodera::testing
