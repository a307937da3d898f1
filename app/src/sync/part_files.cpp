/*
 * Builds and reads back the working names that stand beside documents, and moves or removes the
 * files found under them. One helper joins prefix, hex fields, shortened document name and suffix;
 * the parser takes the same pieces off again, so the two must change together. The removal helpers
 * compare a fresh lstat with the info recorded when the file was made. Before a pass downloads,
 * the leftover step parses the names the scan met and sorts stale downloads from files to keep as
 * conflict copies.
 */
#include "sync/part_files.hpp"

#include <algorithm>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/conflict_names.hpp"
#include "sync/local_version.hpp"
#include "sync/pass.hpp"

namespace lodera::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameMax = 255; // bytes of one name on the usual file systems
constexpr std::string_view kPartPrefix = ".lodera-sync-";
constexpr std::string_view kKeptPrefix = ".lodera-kept-";
// Must match the {:016x} width used by part_path_of and kept_path_of, or take_hex looks for the
// dash in the wrong place.
constexpr std::size_t kHexDigits = 16;

// Tags only need to differ, so one seeded generator a thread serves them all (a
// random_device opened for each file costs more than the rest of naming it).
std::uint64_t fresh_tag() {
  // The cast comes before the shift because random_device yields 32 bits: one draw fills the high
  // half of the seed, the other the low half.
  static thread_local std::mt19937_64 draw{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                           std::random_device{}()};
  return draw();
}

// The document's name cut to `room` bytes, never inside a character.
std::string_view cut_name(std::string_view name, std::size_t room) {
  // Past this return name[room] is a valid index, the first byte cut off. While that byte is a
  // UTF-8 continuation byte the cut moves back: a two-byte character at bytes 212 and 213 with
  // room 213 is dropped whole, leaving 212 bytes.
  if (name.size() <= room) return name;
  while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
  return name.substr(0, room);
}

fs::path engine_path(const fs::path& target, std::string_view prefix, std::string_view fields) {
  const std::string name = target.filename().string();
  // A part name leaves 255 - 13 - 17 - 12 = 213 bytes for the document's name, a kept name with
  // its two hex fields 196.
  const std::size_t room = kNameMax - prefix.size() - fields.size() - kPartSuffix.size();
  return target.parent_path() / fmt::format("{}{}{}{}", prefix, fields, cut_name(name, room), kPartSuffix);
}

// Reads 16 lowercase hex digits and the "-" after them from the front of `text`.
std::optional<std::uint64_t> take_hex(std::string_view& text) {
  // The length test comes first so that the dash can be looked up. On failure the text is left as
  // it was.
  if (text.size() < kHexDigits + 1 || text[kHexDigits] != '-') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text.substr(0, kHexDigits)) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // Sixteen digits of four bits fill the 64 bits exactly, so nothing is shifted out; the digits
    // 1 then f give 1 * 16 + 15 = 31.
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  text.remove_prefix(kHexDigits + 1);
  return value;
}

} // namespace

fs::path part_path_of(const fs::path& target) {
  return engine_path(target, kPartPrefix, fmt::format("{:016x}-", fresh_tag()));
}

fs::path kept_path_of(const fs::path& target, std::uint64_t inode) {
  return engine_path(target, kKeptPrefix, fmt::format("{:016x}-{:016x}-", inode, fresh_tag()));
}

std::optional<EngineFileName> engine_file_name(std::string_view file_name) {
  if (!file_name.ends_with(kPartSuffix)) return std::nullopt;
  std::string_view rest = file_name.substr(0, file_name.size() - kPartSuffix.size());
  EngineFileName parsed;
  if (rest.starts_with(kPartPrefix)) {
    rest.remove_prefix(kPartPrefix.size());
  } else if (rest.starts_with(kKeptPrefix)) {
    rest.remove_prefix(kKeptPrefix.size());
    auto inode = take_hex(rest);
    if (!inode) return std::nullopt;
    parsed.kind = EngineFileName::Kind::Kept;
    parsed.inode = *inode;
  } else {
    return std::nullopt;
  }
  if (!take_hex(rest) || rest.empty()) return std::nullopt; // the tag, then the document's name
  parsed.name = std::string(rest);
  return parsed;
}

// A failed lstat answers false, so drop_own_part then leaves the name alone.
bool still_ours(LocalFs& local, const fs::path& path, const FileInfo& made) {
  auto now = local.lstat(path);
  return now && now->kind == FileKind::File && now->device == made.device && now->inode == made.inode;
}

bool untouched_since_made(LocalFs& local, const fs::path& path, const FileInfo& made) {
  auto now = local.lstat(path);
  return now && now->kind == FileKind::File && now->device == made.device && now->inode == made.inode &&
         now->size == made.size && now->mtime == made.mtime && now->mtime_ns == made.mtime_ns;
}

void drop_own_part(LocalFs& local, const fs::path& part, const FileInfo& made) {
  if (still_ours(local, part, made)) (void)local.remove_file(part);
}

Result<fs::path> keep_as_copy(SyncContext& context, const fs::path& from, const fs::path& target) {
  const std::string name = target.filename().string();
  const std::string device = clean_device_name(context.device_name);
  const std::string date = conflict_date(std::time(nullptr));
  auto failure = [&](std::error_code error) {
    return fail(AppError::other(fmt::format("mise à l'écart de {} : {}", target.string(), system_text(error))));
  };
  for (unsigned number = 1; number <= 1000; ++number) {
    const fs::path copy = target.parent_path() / conflict_copy_name(name, device, date, number);
    // Replace::No makes the rename itself the test for a free name, so no existing file is
    // overwritten. Only file_exists tries the next number; any other error ends the search.
    auto renamed = context.local->rename(from, copy, Replace::No);
    if (renamed) {
      log::warn(log::target::sync, "{} : version locale gardée sous {}", lossy_utf8(target.string()),
                lossy_utf8(copy.filename().string()));
      return copy;
    }
    if (renamed.error() != std::errc::file_exists) return failure(renamed.error());
  }
  return failure(std::make_error_code(std::errc::file_exists));
}

void settle_leftovers(SyncContext& context, const std::vector<LeftoverFile>& found, LocalScan& scan) {
  LocalFs& local = *context.local;
  for (const auto& file : found) {
    auto parsed = engine_file_name(file.name);
    if (!parsed) continue;
    const fs::path path = file.folder / file.name;
    const bool file_kind = file.info.kind == FileKind::File;
    // A part name held by something other than a regular file is skipped without removal. A kept
    // folder goes on to the renaming even if its inode matches.
    if (parsed->kind == EngineFileName::Kind::Part || (file_kind && file.info.inode == parsed->inode)) {
      // A download a stopped pass left: only the vault's bytes, which come again.
      if (file_kind) (void)local.remove_file(path);
      continue;
    }
    if (!file_kind && file.info.kind != FileKind::Folder) continue;
    // The parsed name may have been cut, and the copy's name is then built from the cut form.
    auto kept = keep_as_copy(context, path, file.folder / parsed->name);
    if (!kept) {
      log::warn(log::target::sync, "{} : {}", lossy_utf8(path.string()), kept.error().message());
      continue;
    }
    // A folder comes up with what it holds at the next pass; a file goes in this one.
    if (file_kind && is_valid_utf8(kept->filename().string()))
      scan.insert_or_assign(child_key(file.folder_key, kept->filename().string()), scanned_file(file.info));
  }
}

} // namespace lodera::sync
