/*
 * Picks a preview kind from a remote file's extension, reads a local file as text for display, and
 * turns a finished preview into JSON. The text reader passes every byte through a small UTF-8
 * checker whose state outlives each read buffer, so a character split between two reads is still
 * judged whole.
 */
#include "files/preview.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/fd_io.hpp"
#include "core/text.hpp"
#include "files/paths.hpp"

namespace lodera::files {
namespace {

struct ExtensionClass {
  std::string_view extension;
  PreviewMedia media;
};

// Extensions stand in lower case because the lookup lowers the name's own and then compares
// exactly. The array size must match the list: a spare entry would have an empty extension, which
// a name ending in "." would match.
constexpr std::array<ExtensionClass, 17> kExtensions{{
    {"pdf", PreviewMedia::Pdf},
    {"png", PreviewMedia::Image},
    {"jpg", PreviewMedia::Image},
    {"jpeg", PreviewMedia::Image},
    {"gif", PreviewMedia::Image},
    {"webp", PreviewMedia::Image},
    {"avif", PreviewMedia::Image},
    {"bmp", PreviewMedia::Image},
    {"svg", PreviewMedia::Image},
    {"txt", PreviewMedia::Text},
    {"md", PreviewMedia::Text},
    {"json", PreviewMedia::Text},
    {"yaml", PreviewMedia::Text},
    {"yml", PreviewMedia::Text},
    {"csv", PreviewMedia::Text},
    {"log", PreviewMedia::Text},
    {"xml", PreviewMedia::Text},
}};

// Strict UTF-8 fed one byte at a time (Unicode's table of well-formed sequences), so a
// file can be checked in pieces whose borders fall inside a character.
class Utf8Stream {
public:
  // False at the first byte that cannot continue a well-formed text.
  bool feed(unsigned char byte, bool& starts_char) {
    starts_char = false;
    // Inside a character only the second byte can have a narrowed range; once it is accepted, the
    // range returns to 80..BF for the rest.
    if (m_need > 0) {
      if (byte < m_low || byte > m_high) return false;
      --m_need;
      m_low = 0x80;
      m_high = 0xBF;
      return true;
    }
    starts_char = true;
    if (byte <= 0x7F) return true;
    // The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after
    // ED) and values above U+10FFFF (after F4). For E2 82 AC, m_need goes 2, 1, 0.
    if (byte >= 0xC2 && byte <= 0xDF) return expect(1, 0x80, 0xBF);
    if (byte == 0xE0) return expect(2, 0xA0, 0xBF);
    if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) return expect(2, 0x80, 0xBF);
    if (byte == 0xED) return expect(2, 0x80, 0x9F);
    if (byte == 0xF0) return expect(3, 0x90, 0xBF);
    if (byte >= 0xF1 && byte <= 0xF3) return expect(3, 0x80, 0xBF);
    if (byte == 0xF4) return expect(3, 0x80, 0x8F);
    // Left over are stray continuation bytes, C0 and C1, and F5 upwards, none of which can begin a
    // character.
    return false;
  }
  // The text ended on a character border.
  bool complete() const { return m_need == 0; }

private:
  bool expect(int need, unsigned char low, unsigned char high) {
    m_need = need;
    m_low = low;
    m_high = high;
    return true;
  }
  int m_need = 0;
  unsigned char m_low = 0x80;
  unsigned char m_high = 0xBF;
};

} // namespace

std::string_view preview_media_name(PreviewMedia media) {
  switch (media) {
  case PreviewMedia::Pdf: return "pdf";
  case PreviewMedia::Image: return "image";
  case PreviewMedia::Text: return "text";
  }
  return "pdf";
}

std::optional<PreviewMedia> preview_media(std::string_view remote_path) {
  std::string_view name = remote_file_name(remote_path);
  // The folder part is already gone, so a dot in a folder name does not count. "a.tar.PDF" gives
  // "pdf", and so does a file named just ".pdf".
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  for (const auto& entry : kExtensions)
    if (entry.extension == extension) return entry.media;
  return std::nullopt;
}

nlohmann::ordered_json preview_to_json(const Preview& preview) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Each kind writes only its own fields, so a reader must look at "kind" before the others.
  switch (preview.kind) {
  case Preview::Kind::Ready:
    out["kind"] = "ready";
    out["path"] = preview.path;
    out["media"] = preview_media_name(preview.media);
    break;
  case Preview::Kind::Text:
    out["kind"] = "text";
    out["text"] = preview.text;
    out["truncated"] = preview.truncated;
    break;
  case Preview::Kind::Unsupported: out["kind"] = "unsupported"; break;
  case Preview::Kind::TooLarge:
    out["kind"] = "tooLarge";
    out["bytes"] = preview.bytes;
    break;
  }
  return out;
}

// An error means the file could not be opened or read; an empty optional means it was read but is
// not well-formed UTF-8. Reading goes on past the limit, so a bad byte far down still rules the
// file out.
Result<std::optional<TextPreview>> read_text_preview(const std::filesystem::path& path, std::size_t limit) {
  auto read_error = [&](int error) {
    return AppError::other("lecture de " + path.string() + " : " + system_text(error));
  };
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(read_error(errno));

  TextPreview preview;
  Utf8Stream utf8;
  std::size_t chars = 0;
  std::array<char, 65536> buffer{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(errno));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const auto byte = static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]);
      bool starts_char = false;
      if (!utf8.feed(byte, starts_char)) return std::optional<TextPreview>();
      // Characters are counted at their first byte, so the last one allowed keeps its continuation
      // bytes. With a limit of 1, C3 A9 21 keeps C3 A9, drops 21 and ends up truncated.
      if (starts_char) ++chars;
      if (chars <= limit) preview.text += static_cast<char>(byte);
    }
  }
  // The file may stop in the middle of a character, which no single byte could reveal.
  if (!utf8.complete()) return std::optional<TextPreview>();
  preview.truncated = chars > limit;
  return std::optional<TextPreview>(std::move(preview));
}

} // namespace lodera::files
