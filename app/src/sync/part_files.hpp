#pragma once
// The engine's own files beside the documents: a download's part file, and the name a
// document waits under while a download swaps it out or a deletion moves it aside.
//
//   .lodera-sync-<tag>-<name>.lodera-part          a download's bytes and nothing else
//   .lodera-kept-<inode>-<tag>-<name>.lodera-part  may hold a person's bytes
//
// Both begin with ".lodera", which the scan and the listing ignore, so no vault file is
// ever downloaded to such a name and none is ever sent up. The random tag (16 hex digits)
// gives every download a name of its own, whatever the disk folds (case) or cuts (a long
// name), and the file is created with O_EXCL. <name> is the document's, cut on a
// character boundary so that the whole fits in 255 bytes: it only tells people (and the
// rescue below) which document it was. The single-file download command's part files
// (".lodera-dl-…") never match either pattern.
//
// A part file found by the scan is stale (the scan runs before this pass downloads
// anything) and is removed. A kept file names the inode of the download that was
// swapped in through it: it is removed only while it still is that file; anything else
// there is a person's version that a swap back or a put-back could not return (the
// drive pulled out at that instant), and it is given a conflict copy's name. A swap back
// moves the download out under a kept name of inode 0 (a save may have gone into it
// while it stood under the document's name), which no pass ever removes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/local_fs.hpp"
#include "sync/plan.hpp"

namespace lodera::sync {

struct SyncContext;

inline constexpr std::string_view kPartSuffix = ".lodera-part";

// A fresh part file's path beside `target`: another name at every call.
std::filesystem::path part_path_of(const std::filesystem::path& target);
// A fresh kept name beside `target` for the download whose part file has `inode` (0: for
// a person's file only, never removed as the engine's).
std::filesystem::path kept_path_of(const std::filesystem::path& target, std::uint64_t inode);

// What a name of the engine's own patterns says; none for any other name.
struct EngineFileName {
  enum class Kind { Part, Kept };
  Kind kind = Kind::Part;
  std::uint64_t inode = 0; // a kept file's download
  std::string name;        // the document's name, maybe cut
};
std::optional<EngineFileName> engine_file_name(std::string_view file_name);

// Whether `path` still is the file `made` (same device and inode, a regular file).
bool still_ours(LocalFs& local, const std::filesystem::path& path, const FileInfo& made);
// Whether `path` still is the file `made` and nobody wrote to it since: same size and
// modification time to the nanosecond too (a rename moves neither). A download that stood
// under a document's name may have been opened and saved in place there.
bool untouched_since_made(LocalFs& local, const std::filesystem::path& path, const FileInfo& made);
// Removes the part file only while it still is the one this pass made (`made`): a name
// can be taken over by someone else once it is free, and theirs is never ours to remove.
void drop_own_part(LocalFs& local, const std::filesystem::path& part, const FileInfo& made);

// Gives the file at `from`, a person's version left under an engine name, a visible name
// beside `target`: the first free conflict copy name, looked for on this disk only (the
// next pass sends it up like any new file). Answers that name's path; a failure is
// `Other` "mise à l'écart de {} : {}" (the target, the system's text).
Result<std::filesystem::path> keep_as_copy(SyncContext& context, const std::filesystem::path& from,
                                           const std::filesystem::path& target);

// An engine file the scan met in a folder it read.
struct LeftoverFile {
  std::filesystem::path folder;
  std::string folder_key; // the folder's remote path
  std::string name;
  FileInfo info;
};

// Removes the stale part files and the kept files that are still a download, and gives
// the others a conflict copy's name, adding them to `scan` so that this pass sends them.
// Called once the scanned root was checked, before anything is downloaded. A failure is
// logged and left for the next pass.
void settle_leftovers(SyncContext& context, const std::vector<LeftoverFile>& found, LocalScan& scan);

} // namespace lodera::sync
