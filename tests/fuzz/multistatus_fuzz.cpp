// Feeds arbitrary bytes to the multistatus reader, raw and after charset decoding: the
// reader must answer entries or an error, never crash, hang or read outside its input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webdav/charset.hpp"
#include "webdav/propfind_reader.hpp"

namespace {

constexpr std::string_view kLabels[] = {"",       "utf-8",   "iso-8859-1",     "utf-16le",    "utf-16be", "shift_jis",
                                        "koi8-r", "gb18030", "x-user-defined", "replacement", "bogus"};

void check(std::string_view text) {
  auto read = lodera::webdav::read_multistatus(text);
  for (const auto& entry : read.entries) {
    // Every entry path is normalised: no trailing "/" unless it is the root.
    if (entry.path.empty() || (entry.path.size() > 1 && entry.path.back() == '/')) __builtin_trap();
    if (entry.isDir && entry.size) __builtin_trap();
  }
  if (read.error && !read.entries.empty()) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  if (!bytes.empty()) {
    std::string_view label = kLabels[static_cast<unsigned char>(bytes[0]) % std::size(kLabels)];
    check(lodera::webdav::decode_body(bytes.substr(1), label));
  }
  return 0;
}
