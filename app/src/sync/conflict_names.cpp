/*
 * Builds the name of a conflict copy and looks for one that is free on both sides. free_copy_name
 * cleans the device name and takes the date once, then tries numbered names from
 * conflict_copy_name against the folder, the listing and finally the vault. Nothing is created or
 * reserved here, so a name can be taken before the caller uses it.
 */
#include "sync/conflict_names.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "sync/events.hpp"
#include "sync/pass.hpp"

namespace lodera::sync {

namespace fs = std::filesystem;

std::string clean_device_name(std::string_view device_name) {
  std::string cleaned;
  // Going byte by byte cannot split a UTF-8 character, since the bytes of a multi-byte one are
  // never ASCII.
  for (char c : device_name) {
    switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': cleaned += '-'; break;
    default: cleaned += c;
    }
  }
  const std::string_view text = trim_white_space(cleaned);
  return text.empty() ? std::string("poste") : std::string(text);
}

std::string conflict_date(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %Hh%M", &local);
  return std::string(buffer, n);
}

std::string conflict_copy_name(std::string_view name, std::string_view device, std::string_view date, unsigned number) {
  // One name holds at most 255 bytes on the usual file systems, on this side and on the
  // server's: a longer copy name could be neither put aside nor sent up, and the pass
  // would fail on it for ever. The stem gives way, cut on a character boundary.
  constexpr std::size_t kNameMax = 255;
  // Steps back while the first byte left out is a continuation byte, so a character straddling the
  // limit is dropped whole.
  auto cut = [](std::string_view text, std::size_t room) {
    if (text.size() <= room) return text;
    while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80) --room;
    return text.substr(0, room);
  };
  std::string mark = fmt::format(" (conflit {} {})", device, date);
  if (number > 1) mark += fmt::format(" ({})", number);
  auto dot = name.rfind('.');
  // A leading dot starts no extension: ".profile" is kept whole before the mark.
  if (dot != std::string_view::npos && dot != 0) {
    std::string_view ext = name.substr(dot);
    // With a 30-byte mark and ".txt", the stem keeps at most 221 bytes. An extension too long to
    // leave room for a stem is cut with the name below.
    if (mark.size() + ext.size() < kNameMax)
      return fmt::format("{}{}{}", cut(name.substr(0, dot), kNameMax - mark.size() - ext.size()), mark, ext);
  }
  if (mark.size() < kNameMax) return fmt::format("{}{}", cut(name, kNameMax - mark.size()), mark);
  return fmt::format("{}{}", name, mark);
}

Result<std::pair<std::string, fs::path>> free_copy_name(SyncContext& context, const RemoteListing& listing,
                                                        std::string_view path, const fs::path& target) {
  std::string name(last_segment(path));
  std::string device = clean_device_name(context.device_name);
  std::string date = conflict_date(std::time(nullptr));
  const std::string parent = parent_key(path, context.zone);
  for (unsigned number = 1; number <= 1000; ++number) {
    std::string copy = conflict_copy_name(name, device, date, number);
    std::string remote_copy = child_key(parent, copy);
    fs::path local_copy = target.parent_path() / copy;
    auto there = context.local->lstat(local_copy);
    if (there) continue;
    // Any other error leaves it unknown whether the name is free, so the search stops.
    if (there.error() != std::errc::no_such_file_or_directory)
      return fail(
          AppError::other(fmt::format("mise à l'écart de {} : {}", target.string(), system_text(there.error()))));
    // Checked first because it spares a request to the vault.
    if (listing.contains(std::string_view(remote_copy))) continue;
    auto stat = context.remote->stat(remote_copy);
    if (stat) continue;
    // NotFound alone proves the name free; another failure ends the search.
    if (stat.error().kind() != ErrorKind::NotFound) return fail(stat.error());
    return std::pair{remote_copy, local_copy};
  }
  return fail(AppError::other(fmt::format("mise à l'écart de {} : {}", target.string(),
                                          system_text(std::make_error_code(std::errc::file_exists)))));
}

} // namespace lodera::sync
