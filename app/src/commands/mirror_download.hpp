#pragma once
// `download_file` into the synchronised folder. The download lands at the top of the
// folder, under the remote file's name, and may replace only the mirrored copy of that
// very remote file, and only as it stood when the command began: while the body comes
// down, the user may save over that copy and a sync run may send the save, or bring a
// newer version down from another computer. Either would be lost if older bytes were
// put over it.
//
// So the command reads, at its start, the row of the mirrored copy; it places the
// download between two passes, on the thread the passes run on, so that no run moves
// the folder or the rows meanwhile and a run that starts then waits for it. There it
// looks again: it replaces the copy only while the row still holds exactly what it read
// and the file still is what the row describes, and then writes the row as a pass's own
// download would. Otherwise the download goes beside it under a conflict copy's name, or
// is dropped when the row now records a vault version at least as new as the one
// fetched. When the row already records the version the vault lists and the file still
// is that copy, nothing is downloaded.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/local_fs.hpp"

namespace lodera {
struct AppState;
}
namespace lodera::config {
struct Settings;
}
namespace lodera::webdav {
struct DavClient;
}

namespace lodera::commands {

enum class MirrorPlacing {
  Unchanged, // the mirrored copy already was the vault's version: nothing downloaded
  Replaced,  // the download took the mirrored copy's place
  Created,   // nothing stood at the name: the download took it
  Beside,    // the download went beside the file there, under a conflict copy's name
  Dropped,   // the mirror moved on to a version at least as new meanwhile
};

struct MirrorDownloaded {
  std::filesystem::path path; // the file the command answers: the download, or the copy that holds it
  MirrorPlacing placing = MirrorPlacing::Unchanged;
};

// Downloads `remote` into `settings.syncRoot` (which must be set). `local` is the file
// system through which the placing looks at the destination and renames; the command
// passes the real one. Errors are those of `files::fetch_file` and of placing
// ("écriture de {} : {}"), and `State` when the row cannot be read at the start.
Result<MirrorDownloaded> download_into_mirror(AppState& state, const webdav::DavClient& client, std::string_view remote,
                                              const config::Settings& settings, LocalFs& local);

} // namespace lodera::commands
