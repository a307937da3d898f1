#pragma once
// The single-file commands on the vault's WebDAV store: list, create, delete and rename
// remote entries, upload a local file, download one, open one with its default
// application, and preview one inside the page. Each takes a copy of the active client,
// makes its requests with no lock held, and answers once.
//
// Every path holding a NUL byte is refused before anything else: such a name cannot
// reach the file system or the server intact.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "files/preview.hpp"

namespace lodera {
struct AppState;
}
namespace lodera::config {
struct Settings;
}

namespace lodera::commands {

// The folder's entries in display order (folders first, then by lower-cased name), one
// per path; a duplicate path from the server is dropped with a warning.
Result<nlohmann::ordered_json> list_dir(AppState& state, std::string_view path);
Result<void> create_folder(AppState& state, std::string_view path);
Result<void> delete_entry(AppState& state, std::string_view path);
// Never replaces: an existing target is `AlreadyExists`.
Result<void> rename_entry(AppState& state, std::string_view from, std::string_view to);

// The answer of a transfer command. The steps that need no transfer (the account, the
// arguments, a mirrored copy, the size of a preview) run first and may answer at once;
// otherwise `transfer` makes the answer in the transfer queue, one at a time per local
// file that it writes (`writes`; empty when it writes none).
template <class T>
struct Staged {
  Staged(Result<T> answer) : now(std::move(answer)) {}
  Staged(T answer) : now(std::move(answer)) {}
  Staged(std::unexpected<AppError> error) : now(std::move(error)) {}
  Staged(std::filesystem::path writes, std::function<Result<T>()> transfer)
      : writes(std::move(writes)), transfer(std::move(transfer)) {}

  std::optional<Result<T>> now;
  std::filesystem::path writes;
  std::function<Result<T>()> transfer;
};

// Sends the local file into the remote folder; answers its remote path.
Staged<std::string> upload_file(AppState& state, std::string_view folder, std::string_view local_path);
// Writes the remote file into the synchronised folder (or the Downloads folder when none
// is chosen), at its top level; answers the local path. Never opens or runs the file. In
// the synchronised folder it replaces only the mirrored copy of that same remote file,
// and only as it stood when the command began; beside any other file of the name it
// lands under a conflict copy's name, answered (see commands/mirror_download.hpp).
Staged<std::string> download_file(AppHandle& app, AppState& state, std::string_view path);

// Removes the stale part files of downloads cut short (`files::sweep_stale_part_files`)
// from every folder a command downloads into: the synchronised folder, Downloads and the
// preview cache. Run once at start.
void sweep_download_folders(AppHandle& app, const config::Settings& settings);
// Opens the mirrored copy, or a copy downloaded into the preview cache, with its default
// application; answers the local path. Each download into the cache trims it back to
// its bound.
Staged<std::string> open_file(AppHandle& app, AppState& state, std::string_view path);
Staged<files::Preview> preview_file(AppHandle& app, AppState& state, std::string_view path);

} // namespace lodera::commands
