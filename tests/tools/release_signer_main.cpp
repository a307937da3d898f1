// Signs releases for the update test with a key made at build time.
//   lodera_release_signer keygen <dir>       makes <dir>/update-key and <dir>/update_key.inc
//   lodera_release_signer sign <dir> <file>  prints the Base64 signature file of <file>,
//                                            its trusted comment naming the file
// The key is a test key: only the test build of the earlier release trusts it.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <sodium.h>

#include "release_signer.hpp"

namespace {

using lodera::testing::ReleaseSigner;

constexpr const char* kUsage = "usage: lodera_release_signer keygen <dir> | sign <dir> <file>\n";

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int keygen(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::array<std::uint8_t, 40> key{}; // seed, then key id
  randombytes_buf(key.data(), key.size());
  const auto key_file = dir / "update-key";
  {
    std::ofstream out(key_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(key.data()), key.size());
    if (!out) return std::perror("update-key"), 1;
  }
  ::chmod(key_file.c_str(), 0600);
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 8> id{};
  std::copy_n(key.begin(), 32, seed.begin());
  std::copy_n(key.begin() + 32, 8, id.begin());
  std::ofstream inc(dir / "update_key.inc", std::ios::trunc);
  inc << "// Made by lodera_release_signer keygen: the update test's public key.\n"
      << "#define LODERA_UPDATE_PUBKEY \"" << ReleaseSigner(seed, id).public_key_base64() << "\"\n";
  return inc ? 0 : 1;
}

int sign(const std::filesystem::path& dir, const std::filesystem::path& file) {
  const std::string key = read_all(dir / "update-key");
  if (key.size() != 40) return std::fputs("no key: run keygen first\n", stderr), 1;
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 8> id{};
  std::copy_n(key.begin(), 32, seed.begin());
  std::copy_n(key.begin() + 32, 8, id.begin());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::fprintf(stderr, "no file %s\n", file.c_str()), 1;
  // As minisign does, the trusted comment names the file signed.
  const std::string comment = "timestamp:1700000000\tfile:" + file.filename().string();
  std::fputs(ReleaseSigner(seed, id).sign(read_all(file), ReleaseSigner::Algorithm::Prehashed, comment).c_str(),
             stdout);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "keygen" && argc == 3) return keygen(argv[2]);
  if (command == "sign" && argc == 4) return sign(argv[2], argv[3]);
  std::fputs(kUsage, stderr);
  return 2;
}
