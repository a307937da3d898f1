#pragma once
// What a preview may show: the class of a file by its extension, the size limit of a
// download for a preview, the answer record, and the streamed reading of a text file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace lodera::files {

inline constexpr std::uint64_t PREVIEW_MAX_BYTES = 26214400;
inline constexpr std::size_t PREVIEW_TEXT_LIMIT = 40000;

enum class PreviewMedia { Pdf, Image, Text };

std::string_view preview_media_name(PreviewMedia media);

// The extension of the file name of a remote path (after its last "."), ASCII-lowered,
// looked up in the table; none for any other, empty or missing extension.
std::optional<PreviewMedia> preview_media(std::string_view remote_path);

struct Preview {
  enum class Kind { Ready, Text, Unsupported, TooLarge };
  Kind kind = Kind::Unsupported;
  std::string path;                       // Ready: the local path as text
  PreviewMedia media = PreviewMedia::Pdf; // Ready: Pdf or Image
  std::string text;                       // Text
  bool truncated = false;                 // Text
  std::uint64_t bytes = 0;                // TooLarge

  static Preview unsupported() { return {}; }
};

// {"kind", ...} with the keys of its kind, in their order.
nlohmann::ordered_json preview_to_json(const Preview& preview);

struct TextPreview {
  std::string text; // at most `limit` characters
  bool truncated = false;
};

// Reads the file as a stream, validating UTF-8 strictly and counting every character,
// and keeps only the first `limit` characters. None when the file is not valid UTF-8.
// A file that cannot be opened or read: `Other` "lecture de {} : {}".
Result<std::optional<TextPreview>> read_text_preview(const std::filesystem::path& path,
                                                     std::size_t limit = PREVIEW_TEXT_LIMIT);

} // namespace lodera::files
