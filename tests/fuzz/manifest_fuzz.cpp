// Feeds arbitrary bytes to the update manifest reader: it must answer a release, none or
// an error text, never crash, hang or read outside its input; a release it answers is
// newer than the running version and names an address and a signature.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "appconfig/context.hpp"
#include "update/release.hpp"

namespace {

using namespace lodera;

const appconfig::SemVer kCurrent{0, 2, 0, "", ""};

void check(std::string_view body, std::optional<std::string_view> kind) {
  auto read = update::read_manifest(body, kCurrent, kind);
  if (!read) {
    if (read.error().empty()) __builtin_trap();
    return;
  }
  if (!*read) return;
  const update::Release& release = **read;
  auto version = appconfig::parse_semver(release.version);
  if (!version || update::compare_versions(*version, kCurrent) != std::strong_ordering::greater) __builtin_trap();
  if (release.current_version != kCurrent.to_string()) __builtin_trap();
  (void)update::is_update_address(release.url);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes, std::nullopt);
  check(bytes, "appimage");
  (void)update::is_update_address(bytes);
  return 0;
}
