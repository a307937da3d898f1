#include "sync/aside.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/conflict_names.hpp"
#include "sync/events.hpp"
#include "sync/ignore.hpp"
#include "sync/pass.hpp"
#include "sync/transfer.hpp"

namespace lodera::sync {

namespace {

constexpr std::string_view kAsidePrefix = ".lodera-aside-";
constexpr std::size_t kTagDigits = 8;
constexpr std::size_t kNameMax = 255; // bytes of one name, on this side and the server's

// What the folder moved aside holds, against what the pass saw at `path`.
enum class Look { Seen, Unseen, Gone };

// Unseen: a folder (the ones seen below it were deleted first, so one still there holds
// what must stay), another run's folder set aside, or a file absent from the listing or
// changed since. Other ignored names never came into the listing and go with the folder.
Result<Look> look_aside(SyncContext& context, const RemoteListing& listing, const std::string& path,
                        const std::string& aside) {
  auto entries = context.remote->list(aside);
  if (!entries) {
    if (entries.error().kind() == ErrorKind::NotFound) return Look::Gone;
    return fail(entries.error());
  }
  for (const auto& entry : *entries) {
    const std::string_view name = last_segment(entry.path);
    if (is_ignored_name(name)) {
      if (entry.isDir && aside_original(name)) return Look::Unseen;
      continue;
    }
    if (entry.isDir) return Look::Unseen;
    auto it = listing.find(child_key(path, name));
    const webdav::DavEntry* was = it == listing.end() ? nullptr : &it->second;
    if (!was || was->isDir || was->size != entry.size || was->lastModified != entry.lastModified) return Look::Unseen;
  }
  return Look::Seen;
}

void log_moved_meanwhile(const std::string& path) {
  log::info(log::target::sync, "{} : déplacé dans le drive pendant la passe — repris à la prochaine passe", path);
}

} // namespace

std::string aside_name(std::string_view name, std::uint32_t tag) {
  std::string aside = fmt::format("{}{:08x}-", kAsidePrefix, tag);
  std::size_t room = kNameMax - aside.size();
  if (name.size() > room) {
    while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
    name = name.substr(0, room);
  }
  aside += name;
  return aside;
}

std::optional<std::string_view> aside_original(std::string_view name) {
  if (!name.starts_with(kAsidePrefix)) return std::nullopt;
  name.remove_prefix(kAsidePrefix.size());
  if (name.size() < kTagDigits + 2 || name[kTagDigits] != '-') return std::nullopt;
  for (std::size_t i = 0; i < kTagDigits; ++i)
    if (hex_digit_value(name[i]) < 0) return std::nullopt;
  std::string_view original = name.substr(kTagDigits + 1);
  if (original == "." || original == "..") return std::nullopt;
  return original;
}

Result<bool> delete_through_aside(SyncContext& context, const RemoteListing& listing, const std::string& path,
                                  std::uint32_t tag) {
  const std::string aside = child_key(parent_key(path, context.zone), aside_name(last_segment(path), tag));
  if (auto moved = context.remote->move(path, aside, webdav::Overwrite::No); !moved) {
    if (moved.error().kind() == ErrorKind::NotFound) return true;
    return fail(moved.error());
  }
  auto look = look_aside(context, listing, path, aside);
  if (!look) {
    (void)put_back_aside(context, listing, aside, path);
    return fail(look.error());
  }
  if (*look == Look::Gone) {
    // Another computer's run put it back (or removed it) meanwhile: the next pass sees.
    log_moved_meanwhile(path);
    return false;
  }
  if (*look == Look::Unseen) {
    log::info(log::target::sync, "{} : nouveau contenu dans le drive — repris à la prochaine passe", path);
    auto back = put_back_aside(context, listing, aside, path);
    if (!back) return fail(back.error());
    return false;
  }
  if (auto removed = context.remote->remove(aside); !removed) {
    if (removed.error().kind() == ErrorKind::NotFound) {
      log_moved_meanwhile(path);
      return false;
    }
    // What could not be removed goes back in sight.
    (void)put_back_aside(context, listing, aside, path);
    return fail(removed.error());
  }
  return true;
}

Result<std::optional<std::string>> put_back_aside(SyncContext& context, const RemoteListing& listing,
                                                  const std::string& aside, const std::string& path) {
  auto back = context.remote->move(aside, path, webdav::Overwrite::No);
  if (back) return std::optional(path);
  if (back.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
  if (back.error().kind() != ErrorKind::AlreadyExists) return fail(back.error());
  // Someone made a file or a folder at `path` meanwhile: the folder stays beside it, in
  // sight, under a conflict copy's name.
  auto target = map_sync_path(context.root, context.zone, path);
  if (!target) return fail(target.error());
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto copy = free_copy_name(context, listing, path, *target);
    if (!copy) return fail(copy.error());
    auto moved = context.remote->move(aside, copy->first, webdav::Overwrite::No);
    if (moved) {
      log::warn(log::target::sync, "{} : nom repris entre-temps dans le drive — dossier gardé sous {}", path,
                copy->first);
      return std::optional(copy->first);
    }
    if (moved.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
    if (moved.error().kind() != ErrorKind::AlreadyExists) return fail(moved.error());
  }
  return fail(AppError::already_exists());
}

std::vector<std::string> restore_asides(SyncContext& context, const RemoteListing& listing,
                                        const std::vector<std::string>& asides) {
  std::vector<std::string> restored;
  for (const auto& aside : asides) {
    auto name = aside_original(last_segment(aside));
    if (!name) continue;
    const std::string path = child_key(parent_key(aside, context.zone), *name);
    auto back = put_back_aside(context, listing, aside, path);
    if (!back) {
      log::warn(log::target::sync, "{} : dossier mis à l'écart par une passe interrompue, pas encore remis ({})", path,
                back.error().message());
      continue;
    }
    if (!*back) continue;
    log::info(log::target::sync, "{} : dossier mis à l'écart par une passe interrompue — remis en place", path);
    restored.push_back(std::move(**back));
  }
  return restored;
}

} // namespace lodera::sync
