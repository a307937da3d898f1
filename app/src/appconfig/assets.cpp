/*
 * Resolves a web view's URL to one of the compiled-in files, decompresses it and fills in a
 * response with content type, body and, for HTML, a content security policy. answer_asset_request
 * drives the whole path: request_path normalises the URL, the provider's lookup is tried with up
 * to four keys, content_type_for labels the bytes, and an HTML page then has its nonces filled,
 * its policy merged and a meta element inserted. That order matters, because the policy has to
 * list the very nonces already written into the page. No state is shared between requests: each
 * works on its own buffers and only reads the static asset table.
 */
#include "appconfig/assets.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace lodera::appconfig {

namespace {

constexpr std::string_view kTarget = "lodera_desktop_lib::assets";

// Guesses a type from the leading bytes in three stages: fixed signatures at offset 0, containers
// whose marker sits further in, then text markup after leading white space. An empty result means
// undecided, and content_type_for then goes by the extension.
std::string_view sniff(std::span<const std::uint8_t> body) {
  const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  // Entries with a zero byte give their length explicitly, since a string_view built from a plain
  // literal ends at the first NUL. Some literals are split because a hex escape takes every hex
  // digit after it: "\x7FELF" would read the E as part of the escape.
  static constexpr std::array<Signature, 17> kSignatures{{
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
      {"BM", "image/bmp"},
      {"%PDF-", "application/pdf"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {"\x1F\x8B\x08", "application/gzip"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
      {"ID3", "audio/mpeg"},
      {"OggS", "audio/ogg"},
      {"\x7F"
       "ELF",
       "application/x-executable"},
      {"%!PS", "application/postscript"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
  }};
  for (const auto& sig : kSignatures)
    if (bytes.starts_with(sig.magic)) return sig.type;
  // The size test comes first because substr throws when its start lies past the end. RIFF also
  // wraps other formats, so the four bytes at offset 8 decide.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") return "video/mp4";

  std::size_t start = 0;
  while (start < bytes.size() && (bytes[start] == ' ' || bytes[start] == '\t' || bytes[start] == '\n' ||
                                  bytes[start] == '\r' || bytes[start] == '\f'))
    ++start;
  const std::string_view rest = bytes.substr(start);
  static constexpr std::array<std::string_view, 17> kHtmlOpenings{
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  // The byte after the opening must be a space or ">", so "<A" does not claim "<ARTICLE>". For
  // "<body>" the entry "<B" fails on the "o" and the loop goes on to "<BODY".
  for (std::string_view opening : kHtmlOpenings) {
    if (starts_with_ascii_nocase(rest, opening) && rest.size() > opening.size() &&
        (rest[opening.size()] == ' ' || rest[opening.size()] == '>'))
      return "text/html";
  }
  if (rest.starts_with("<?xml")) return "text/xml";
  return {};
}

// Compares the text after the last dot of the whole path, case-sensitively. "v1.2/readme" yields
// the extension "2/readme", which no row has, so it becomes text/html just like a path without a
// dot.
std::string_view type_by_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view ext = path.substr(dot + 1);
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Row, 16> kTable{{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& row : kTable)
    if (row.ext == ext) return row.type;
  return "text/html";
}

// Yields the decimal text of 64 random bits, so at most 20 digits and no character that would need
// escaping in HTML or in the policy.
std::string default_nonce() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    // The nonce only has to be unpredictable to the page; fall back on the OS source.
    std::random_device device;
    // One draw fills the upper 32 bits and the other the lower 32, as a single draw gives only an
    // unsigned int.
    value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  return std::to_string(value);
}

// Replaces every occurrence of `placeholder`, one fresh nonce each.
void fill_nonces(std::string& html, std::string_view placeholder, const std::function<std::string()>& make,
                 std::vector<std::string>& made) {
  std::size_t at = 0;
  while ((at = html.find(placeholder, at)) != std::string::npos) {
    std::string nonce = make ? make() : default_nonce();
    html.replace(at, placeholder.size(), nonce);
    // Continues behind the inserted text, so a nonce that happened to contain the placeholder is
    // not replaced again and the loop ends. The entries of `made` therefore follow document order.
    at += nonce.size();
    made.push_back(std::move(nonce));
  }
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
// Single quotes stay as they are: the attribute is double-quoted, and sources such as 'self' need
// them.
std::string escape_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '"': out += "&quot;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += c;
    }
  }
  return out;
}

// Puts the policy first inside <head>; without a head, right after <html ...>, else first.
void insert_policy_meta(std::string& html, std::string_view policy) {
  const std::string meta =
      fmt::format("<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">", escape_attribute(policy));
  // Returns the offset just behind the ">" of the first opening tag with this name, or npos if
  // there is none or it is never closed. The character after the name must end it, so "<header>"
  // is not taken for "head".
  auto find_tag = [&](std::string_view name) -> std::size_t {
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
      const std::string_view rest = std::string_view(html).substr(at + 1);
      if (starts_with_ascii_nocase(rest, name) && rest.size() > name.size()) {
        const char next = rest[name.size()];
        if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/') {
          const auto close = html.find('>', at);
          return close == std::string::npos ? std::string::npos : close + 1;
        }
      }
    }
    return std::string::npos;
  };
  // A policy in a meta element governs only what follows it, so it has to stand ahead of the
  // page's scripts and styles.
  std::size_t at = find_tag("head");
  if (at == std::string::npos) at = find_tag("html");
  if (at == std::string::npos) at = 0;
  html.insert(at, meta);
}

} // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored,
                                                       std::size_t capacity_hint) {
  // Null allocator arguments select brotli's default allocation. The state is owned here and must
  // be destroyed before either of the returns below the loop.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(std::max(capacity_hint, stored.size()));
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::array<std::uint8_t, 16384> chunk{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The decoder advances next_in and available_in itself, while the output window is reset on each
  // round. A plain size of 40000 bytes arrives as 16384, 16384 and 7232. A truncated stream ends
  // the loop with NEEDS_MORE_INPUT, which the test below turns into no result.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

// Scans the table in order and stops at the first equal key. If that entry does not decode, the
// search does not go on, and the caller sees the same empty result as for a missing key.
std::optional<std::vector<std::uint8_t>> EmbeddedAssets::lookup(std::string_view key) const {
  for (const AssetFile& file : m_table.files)
    if (file.key == key) return brotli_decode(file.stored, file.plain_size);
  return std::nullopt;
}

// Both halves of each pair are views into the table's data; nothing is decoded or copied.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssets::list_files() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> files;
  files.reserve(m_table.files.size());
  for (const AssetFile& file : m_table.files) files.emplace_back(file.key, file.stored);
  return files;
}

// A key without an entry of its own still gets the global hashes. The loop does not stop at a
// match, so several entries for one key add up.
std::vector<PolicyHash> EmbeddedAssets::policy_hashes(std::string_view key) const {
  std::vector<PolicyHash> hashes(m_table.global_hashes.begin(), m_table.global_hashes.end());
  for (const PageHashes& page : m_table.page_hashes)
    if (page.key == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  return hashes;
}

std::string request_path(std::string_view url) {
  std::string_view path = url;
  if (const auto scheme_end = path.find("://"); scheme_end != std::string_view::npos) {
    const auto slash = path.find_first_of("/?#", scheme_end + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  // Query and fragment are cut before decoding, so an escaped "%3F" stays in the path as a literal
  // "?". Likewise only an unescaped trailing slash is removed.
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = lossy_utf8(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body) {
  // An SVG may open with "<?xml" or a comment, which sniff would report as text/xml or text/html,
  // so its extension decides alone.
  if (!path.ends_with(".svg")) {
    const std::string_view sniffed = sniff(body);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
  }
  return std::string(type_by_extension(path));
}

std::string merge_policy(std::string_view configured, std::span<const PolicyHash> hashes,
                         std::span<const std::string> script_nonces, std::span<const std::string> style_nonces) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t begin = 0;
  // The bound is inclusive so that an empty text also takes one pass. The last piece sets end to
  // the size, and begin = end + 1 then stops the loop.
  while (begin <= configured.size()) {
    auto end = configured.find(';', begin);
    if (end == std::string_view::npos) end = configured.size();
    std::string_view piece = configured.substr(begin, end - begin);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) {
      std::vector<std::string> words;
      std::size_t from = 0;
      while (from <= piece.size()) {
        auto space = piece.find(' ', from);
        if (space == std::string_view::npos) space = piece.size();
        if (space > from) words.emplace_back(piece.substr(from, space - from));
        from = space + 1;
      }
      // The piece is trimmed and not empty, so it holds at least one word. The first names the
      // directive and the rest are its sources, possibly none.
      std::string name = std::move(words.front());
      words.erase(words.begin());
      auto same = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
      // A repeated directive replaces the sources but keeps the earlier position: "script-src a;
      // img-src b; script-src c" becomes "script-src c; img-src b".
      if (same != directives.end())
        same->second = std::move(words);
      else
        directives.emplace_back(std::move(name), std::move(words));
    }
    begin = end + 1;
  }

  auto add_kind = [&](std::string_view directive, HashKind kind, std::span<const std::string> nonces) {
    std::vector<std::string_view> kind_hashes;
    for (const PolicyHash& hash : hashes)
      if (hash.kind == kind) kind_hashes.push_back(hash.source);
    // With neither nonces nor hashes of this kind, the configured directive stays untouched and a
    // missing one is not created.
    if (nonces.empty() && kind_hashes.empty()) return;
    auto found =
        std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == directive; });
    if (found == directives.end()) {
      directives.emplace_back(std::string(directive), std::vector<std::string>{});
      // emplace_back may move the vector's storage, so the iterator is taken afresh.
      found = std::prev(directives.end());
    }
    auto& sources = found->second;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    for (const std::string& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
    for (std::string_view hash : kind_hashes) sources.emplace_back(hash);
  };
  add_kind("script-src", HashKind::Script, script_nonces);
  add_kind("style-src", HashKind::Style, style_nonces);

  // For example, "default-src 'self'" with the single script nonce 7 and no hashes gives
  // "default-src 'self'; script-src 'self' 'nonce-7'".
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const std::string& source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

AssetResponse answer_asset_request(const AssetProvider& assets, std::string_view url,
                                   std::string_view configured_policy, std::string_view origin,
                                   const std::function<std::string()>& nonce) {
  const std::string path = request_path(url);
  // For "docs" the keys tried are /docs, /docs.html, /docs/index.html and /index.html. A path that
  // matches no file is thus answered with the start page and status 200.
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "index.html"};

  AssetResponse response;
  response.allow_origin = std::string(origin);
  std::optional<std::vector<std::uint8_t>> bytes;
  for (const std::string& candidate : candidates) {
    const std::string key = "/" + candidate;
    bytes = assets.lookup(key);
    if (bytes) {
      response.resolved_key = key;
      break;
    }
    log::debug(kTarget, "asset {} not found", key);
  }
  if (!bytes) {
    log::error(kTarget, "asset not found: {}", path);
    response.status = 500;
    response.content_type = "text/plain; charset=utf-8";
    const std::string text = "asset not found: " + path;
    response.body.assign(text.begin(), text.end());
    return response;
  }

  // The type is judged by the requested path, whereas the HTML steps below go by the key that was
  // found. "docs" answered from /docs.html has no extension and still ends up as text/html.
  response.content_type = content_type_for(path, *bytes);
  if (response.resolved_key.ends_with(".html")) {
    std::string html = lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    std::vector<std::string> script_nonces, style_nonces;
    fill_nonces(html, kScriptNoncePlaceholder, nonce, script_nonces);
    fill_nonces(html, kStyleNoncePlaceholder, nonce, style_nonces);
    // Uses the resolved key, since page hashes are stored under the file's own key and not under
    // the requested path.
    const auto hashes = assets.policy_hashes(response.resolved_key);
    std::string policy = merge_policy(configured_policy, hashes, script_nonces, style_nonces);
    insert_policy_meta(html, policy);
    response.policy = std::move(policy);
    response.body.assign(html.begin(), html.end());
  } else {
    response.body = std::move(*bytes);
  }
  return response;
}

} // namespace lodera::appconfig
