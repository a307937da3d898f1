#pragma once
// A download that never leaves a partial file under the final name: the body goes to
// "<destination>.lodera-part" (a long name is cut to make room for the suffix), is flushed
// to the disk, and only then renamed over the destination. A failure removes the part file and leaves any old file in
// place.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "webdav/client.hpp"

namespace lodera::files {

// GET first: a refused request touches nothing local. Then the missing folders above the
// destination are created (`Other` "création de {} : {}"), the part file written and
// renamed (`Other` "écriture de {} : {}" naming the destination, also when the
// destination is a folder). A body that breaks off is `Network`. Answers the bytes
// written. A new file gets mode 0644 (less the umask); a replaced file keeps its read and
// write bits. Never an execute bit.
Result<std::uint64_t> download_replacing(const webdav::DavClient& client, std::string_view remote_path,
                                         const std::filesystem::path& destination);

} // namespace lodera::files
