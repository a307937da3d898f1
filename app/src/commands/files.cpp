#include "commands/files.hpp"

#include "composition/app_state.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "files/asset_scope.hpp"
#include "files/download.hpp"
#include "files/listing.hpp"
#include "files/paths.hpp"
#include "files/preview_cache.hpp"
#include "state/state_db.hpp"
#include "sync/conflict_names.hpp"
#include "sync/local_version.hpp"
#include "sync/owner.hpp"
#include "sync/plan.hpp"
#include "webdav/client.hpp"
#include "webdav/propfind.hpp"
#include "webdav/propfind_reader.hpp"

namespace lodera::commands {
namespace {

// A NUL would cut the path short at the system and act on another entry. The check comes
// after the answers that need no path (no account, an unsupported preview) and before any
// request or file.
Result<void> refuse_nul(std::string_view path) {
  if (!files::has_nul(path)) return {};
  return fail(AppError::other("Chemin invalide (caractère nul) : " + files::show_nul(path)));
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.string()); }

// Hands one file, by its absolute path as one argument (never read relative to our own
// folder), to its default application; answers that path.
Result<std::string> open_with_default_application(AppHandle& app, const std::filesystem::path& file,
                                                  const std::string& name) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) absolute = file;
  if (auto opened = app.opener().open_path(absolute); !opened)
    return fail(AppError::other("Aucune application n'a pu ouvrir « " + name + " » : " + opened.error()));
  return path_text(absolute);
}

// The preview of a file on the local disk: a text inline, anything else allowed to the
// page's asset scope.
Result<files::Preview> preview_of(AppHandle& app, const std::filesystem::path& local, files::PreviewMedia media,
                                  const std::string& name) {
  files::Preview preview;
  if (media == files::PreviewMedia::Text) {
    auto text = files::read_text_preview(local);
    if (!text) return fail(text.error());
    if (!*text) return files::Preview::unsupported();
    preview.kind = files::Preview::Kind::Text;
    preview.text = std::move((*text)->text);
    preview.truncated = (*text)->truncated;
    return preview;
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(local, ec);
  if (ec) absolute = local;
  if (auto allowed = files::asset_scope(app).allow_file(absolute); !allowed)
    return fail(AppError::other("aperçu de « " + name + " » refusé par le bac à sable : " + allowed.error()));
  preview.kind = files::Preview::Kind::Ready;
  preview.path = path_text(absolute);
  preview.media = media;
  return preview;
}

// The preview cache folder "apercu" joined with the file name, as one component.
Result<std::filesystem::path> cache_file(AppHandle& app, std::string_view name) {
  auto base = app_local_data_dir(app.known_folders());
  if (!base) return fail(AppError::other("dossier de cache introuvable : " + base.error()));
  return *base / "apercu" / std::string(name);
}

// Downloads into the preview cache, then trims the cache back to its bound; the file
// just written counts as in use, so it stays.
Result<files::Downloaded> download_to_cache(AppHandle& app, const webdav::DavClient& client, std::string_view path,
                                            const std::filesystem::path& cached, const files::DownloadRules& rules) {
  auto& use = files::preview_cache_use(app);
  Result<files::Downloaded> written = [&] {
    files::PreviewCacheUse::Writing writing(use, cached);
    return files::download_file_to(client, path, cached, rules);
  }();
  files::trim_preview_cache(
      cached.parent_path(), files::PREVIEW_CACHE_MAX_BYTES, files::WallClock::now(),
      [&](const std::filesystem::path& file) { return use.in_use(file, files::WallClock::now()); });
  return written;
}

// Inside the mirror a download replaces only the mirrored copy of the same remote path as
// the state database knows it: a file whose size and time still equal its row. Any other
// file of that name is somebody's document (the copy of another remote file, an edit not
// sent yet, a local file never sent), and the sync would send the replacement over it.
// Such a download goes beside it, under the name the sync gives a conflict copy. Whether
// the file there is still that copy is asked when the file is placed, not now.
files::DownloadRules mirror_rules(AppState& state, const config::Settings& settings, std::string_view path) {
  files::DownloadRules rules;
  if (!settings.syncRoot) return rules;
  const std::string_view name = files::remote_file_name(path);
  rules.copy_name = [name = std::string(name), device = sync::clean_device_name(settings.deviceName),
                     date = sync::conflict_date(std::time(nullptr))](unsigned number) {
    return sync::conflict_copy_name(name, device, date, number);
  };
  if (!settings.syncZone) return rules;
  // The destination lies at the top of the folder: its row is the zone's child of that
  // name, and only a download of that very path may replace it.
  std::string key = sync::child_key(sync::zone_key(*settings.syncZone), name);
  if (webdav::normalize_dav_path(path) != key) return rules;
  rules.may_replace = [db = state::state_db_handle(state),
                       key = std::move(key)](const std::filesystem::path& existing) {
    auto row = state::read_entry(db, key);
    if (!row || !*row) return false;
    const state::EntryRow& known = **row;
    auto size = sync::unsigned_size(known.local_size);
    if (known.is_dir || !size || !known.local_mtime) return false;
    PosixFs disk;
    auto info = disk.lstat(existing);
    return info && sync::still_as_seen(*info, sync::LocalEntry{*size, *known.local_mtime, false});
  };
  return rules;
}

} // namespace

void sweep_download_folders(AppHandle& app, const config::Settings& settings) {
  if (settings.syncRoot) files::sweep_stale_part_files(*settings.syncRoot);
  if (auto downloads = app.known_folders().resolve(KnownFolder::Downloads)) files::sweep_stale_part_files(*downloads);
  if (auto base = app_local_data_dir(app.known_folders())) files::sweep_stale_part_files(*base / "apercu");
}

Result<nlohmann::ordered_json> list_dir(AppState& state, std::string_view path) {
  auto client = webdav::dav_client_from_state(state);
  if (!client) return fail(client.error());
  if (auto nul = refuse_nul(path); !nul) return fail(nul.error());
  auto entries = webdav::propfind(*client, path, 1);
  if (!entries) return fail(entries.error());

  const std::size_t dropped = files::arrange_listing(*entries);
  if (dropped > 0)
    log::warn(log::target::commands, "{} : {} entrées en double renvoyées par le serveur (même chemin) — ignorées",
              path, dropped);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : *entries) out.push_back(webdav::dav_entry_to_json(entry));
  return out;
}

Result<void> create_folder(AppState& state, std::string_view path) {
  auto client = webdav::dav_client_from_state(state);
  if (!client) return fail(client.error());
  if (auto nul = refuse_nul(path); !nul) return nul;
  return webdav::dav_mkcol(*client, path);
}

Result<void> delete_entry(AppState& state, std::string_view path) {
  auto client = webdav::dav_client_from_state(state);
  if (!client) return fail(client.error());
  if (auto nul = refuse_nul(path); !nul) return nul;
  return webdav::dav_delete(*client, path);
}

Result<void> rename_entry(AppState& state, std::string_view from, std::string_view to) {
  auto client = webdav::dav_client_from_state(state);
  if (!client) return fail(client.error());
  if (auto nul = refuse_nul(from); !nul) return nul;
  if (auto nul = refuse_nul(to); !nul) return nul;
  return webdav::dav_move(*client, from, to, webdav::Overwrite::No);
}

Staged<std::string> upload_file(AppState& state, std::string_view folder, std::string_view local_path) {
  // A NUL would cut the local path short and send another file.
  auto name = files::has_nul(local_path) ? std::nullopt : files::upload_name(local_path);
  if (!name) return fail(AppError::other("Chemin de fichier invalide : " + files::show_nul(local_path)));
  std::string remote = files::upload_remote_path(folder, *name);

  auto client = webdav::dav_client_from_state(state);
  if (!client) return fail(client.error());
  if (auto nul = refuse_nul(folder); !nul) return fail(nul.error());
  return {{},
          [client = std::move(*client), remote = std::move(remote),
           local = std::filesystem::path(std::string(local_path))]() -> Result<std::string> {
            auto sent = webdav::dav_upload_from(client, remote, local);
            if (!sent) return fail(sent.error());
            return remote;
          }};
}

Staged<std::string> download_file(AppHandle& app, AppState& state, std::string_view path) {
  auto client = webdav::dav_client_from_state(state);
  if (!client) return fail(client.error());
  if (auto nul = refuse_nul(path); !nul) return fail(nul.error());

  const config::Settings settings = config::settings_snapshot(state.settings);
  std::filesystem::path folder;
  if (settings.syncRoot) {
    folder = *settings.syncRoot;
  } else {
    auto downloads = app.known_folders().resolve(KnownFolder::Downloads);
    if (!downloads) return fail(AppError::other("dossier de téléchargement introuvable : " + downloads.error()));
    folder = *downloads;
  }
  const std::string_view name = files::remote_file_name(path);
  // Replacing the ownership marker would tie the folder to whoever the remote file names.
  if (settings.syncRoot && name == sync::kOwnerMarkerName)
    return fail(AppError::other("Téléchargement refusé : « .lodera-owner » est le marqueur du dossier synchronisé"));

  const std::filesystem::path destination = folder / std::string(name);
  return {destination,
          [client = std::move(*client), remote = std::string(path), destination,
           rules = mirror_rules(state, settings, path)]() -> Result<std::string> {
            auto written = files::download_file_to(client, remote, destination, rules);
            if (!written) return fail(written.error());
            return path_text(written->path);
          }};
}

Staged<std::string> open_file(AppHandle& app, AppState& state, std::string_view path) {
  auto client = webdav::dav_client_from_state(state);
  if (!client) return fail(client.error());
  if (auto nul = refuse_nul(path); !nul) return fail(nul.error());
  const std::string name(files::remote_file_name(path));

  if (auto mirrored = files::local_copy_of(config::settings_snapshot(state.settings), path))
    return open_with_default_application(app, *mirrored, name);
  auto cached = cache_file(app, name);
  if (!cached) return fail(cached.error());
  // The file is handed to the opener within the transfer's turn, so that it opens what
  // this call downloaded.
  return {
      *cached,
      [&app, client = std::move(*client), remote = std::string(path), cached = *cached, name]() -> Result<std::string> {
        auto written = download_to_cache(app, client, remote, cached, {});
        if (!written) return fail(written.error());
        files::preview_cache_use(app).used(cached);
        return open_with_default_application(app, cached, name);
      }};
}

Staged<files::Preview> preview_file(AppHandle& app, AppState& state, std::string_view path) {
  auto media = files::preview_media(path);
  if (!media) return files::Preview::unsupported();
  const std::string name(files::remote_file_name(path));

  // A path holding a NUL has no mirrored copy.
  if (auto mirrored = files::local_copy_of(config::settings_snapshot(state.settings), path))
    return preview_of(app, *mirrored, *media, name);
  auto client = webdav::dav_client_from_state(state);
  if (!client) return fail(client.error());
  if (auto nul = refuse_nul(path); !nul) return fail(nul.error());
  auto entry = webdav::dav_stat(*client, path);
  if (!entry) return fail(entry.error());
  // The body may hold no more than the size announced, nor more than the limit when
  // none was: a server that streams on past it is cut off.
  files::DownloadRules rules;
  rules.max_bytes = files::PREVIEW_MAX_BYTES;
  if (*entry && (*entry)->size) {
    if (*(*entry)->size > files::PREVIEW_MAX_BYTES) {
      files::Preview large;
      large.kind = files::Preview::Kind::TooLarge;
      large.bytes = *(*entry)->size;
      return large;
    }
    rules.max_bytes = *(*entry)->size;
  }
  auto cached = cache_file(app, name);
  if (!cached) return fail(cached.error());
  // The answer is made within the transfer's turn, so that it describes the file this
  // call downloaded.
  return {*cached,
          [&app, client = std::move(*client), remote = std::string(path), cached = *cached, media = *media, name,
           rules]() -> Result<files::Preview> {
            auto written = download_to_cache(app, client, remote, cached, rules);
            if (!written) return fail(written.error());
            files::preview_cache_use(app).used(cached);
            return preview_of(app, cached, media, name);
          }};
}

} // namespace lodera::commands
