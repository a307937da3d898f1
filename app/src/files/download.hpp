#pragma once
// A download that never leaves a partial file under the final name: the body goes to a
// part file of the command's own, is flushed to the disk, and only then renamed into
// place. A failure removes that part file and leaves any old file in place.
//
// The part file's name is the command's alone: it begins with ".lodera" and ends with
// ".lodera-part", so the sync never sends it, and no part file of the sync can ever bear
// it (the sync downloads no name beginning with ".lodera"). It is created with O_EXCL
// under a random name, so a file already there (the sync's own download in progress, or
// a user's "x.lodera-part") is never written through nor removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/local_fs.hpp"
#include "webdav/client.hpp"

namespace lodera::files {

inline constexpr std::string_view kCommandPartPrefix = ".lodera-dl-";

// A fresh part file name for a download into `folder`, different on every call.
std::filesystem::path command_part_path(const std::filesystem::path& folder);

// How long a command part file must stand unchanged before a sweep takes it for a
// leftover. A live download writes at least once a minute or fails (no byte for 60 s),
// so ten minutes is a dead one's part file, even when it belongs to another copy of this
// program (another profile) downloading into the same folder.
inline constexpr std::chrono::minutes kStalePartAge{10};

// Removes this program's part files in `folder` (".lodera-dl-", 16 hex digits,
// ".lodera-part": a regular file of this user) that no download of this process is
// writing and that have not changed for `kStalePartAge`. Any other name stays.
void sweep_stale_part_files(const std::filesystem::path& folder);

// Removes the part files of this process's downloads under way: the program is quitting,
// and they would stay hidden in the user's folder for good. Not async-signal-safe.
void discard_live_part_files();

struct DownloadRules {
  // A body running past this many bytes stops the download as a body that breaks off.
  std::optional<std::uint64_t> max_bytes;
};

struct Downloaded {
  std::filesystem::path path; // where the file was written
  std::uint64_t bytes = 0;
};

// A download's body, whole and flushed to the disk in a part file of its own beside its
// destination, not yet named anywhere a person looks. Dropping it removes the file while
// its name still leads to the file written here; once `keep` is called, the file is a
// document of the folder and nothing removes it.
class FetchedFile {
public:
  FetchedFile(FetchedFile&&) noexcept;
  FetchedFile& operator=(FetchedFile&&) = delete;
  ~FetchedFile();

  // Where the file stands now: its part file until a `move` names it otherwise.
  const std::filesystem::path& path() const;
  // The file as it was closed: identity, size and times (a rename changes none).
  const FileInfo& made() const;
  std::uint64_t bytes() const;
  // The answer's Last-Modified in Unix seconds; none when it sent none or one unreadable.
  std::optional<std::int64_t> last_modified() const;

  // Gives it the read and write bits of the regular file at `replaced`, so that a file
  // the user made private stays private; never an execute bit.
  void take_mode_of(const std::filesystem::path& replaced);
  // Renames it through `local`, only while its name still leads to it (ENOENT
  // otherwise). With `Replace::Exchange` the file that stood at `to` is left at the
  // old name.
  FsResult<void> move(LocalFs& local, const std::filesystem::path& to, Replace replace);
  // The file is a document now, at `path()`.
  void keep();

private:
  friend Result<FetchedFile> fetch_file(const webdav::DavClient&, std::string_view, const std::filesystem::path&,
                                        const DownloadRules&, std::optional<unsigned>);
  struct Part;
  explicit FetchedFile(std::unique_ptr<Part> part);
  std::unique_ptr<Part> m_part;
};

// GET first: a refused request touches nothing local. Then the missing folders above the
// destination are created (`Other` "création de {} : {}") and the body written into a
// fresh part file beside it, flushed to the disk (`Other` "écriture de {} : {}" naming
// the destination, also when the destination names a folder). A body that breaks off is
// `Network`. The part file gets mode 0644 (less the umask), or the read and write bits
// of `keep_mode`; never an execute bit.
Result<FetchedFile> fetch_file(const webdav::DavClient& client, std::string_view remote_path,
                               const std::filesystem::path& destination, const DownloadRules& rules = {},
                               std::optional<unsigned> keep_mode = std::nullopt);

// Whether the user may write the regular file at `path` (true when nothing is there):
// a rename over a file must not slip past the refusal that opening it would meet.
bool writable_by_user(const std::filesystem::path& path);

// Names the file `copy_name(1)`, `copy_name(2)`, … in `folder`: the first name free
// takes it, and a name taken meanwhile is never replaced. Answers that path, and keeps
// the file there; `Other` "écriture de {} : {}" (`destination`) when none could be taken.
Result<std::filesystem::path> place_beside(FetchedFile& file, LocalFs& local, const std::filesystem::path& folder,
                                           const std::filesystem::path& destination,
                                           const std::function<std::string(unsigned number)>& copy_name);

// Brings the rename of the file now at `placed` to the disk: until then a power cut
// could still undo it. `Other` "écriture de {} : {}" (`placed`).
Result<void> sync_placed(const std::filesystem::path& placed);

// A download that replaces any regular file at `destination` (unless the user may not
// write it, which fails with "écriture de {} : {}"): `fetch_file`, then the part file
// renamed over it and the rename brought to the disk. A replaced file keeps its read and
// write bits.
Result<Downloaded> download_file_to(const webdav::DavClient& client, std::string_view remote_path,
                                    const std::filesystem::path& destination, const DownloadRules& rules = {});

} // namespace lodera::files
