#pragma once
// The page's compiled-in files and how a request of the web view is answered from them.
// The build brotli-compresses the three files of web/dist into a generated source that
// defines `embedded_asset_table()`; nothing of the page is read from disk at run time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lodera::appconfig {

enum class HashKind { Script, Style };

// A source of the content security policy: "'sha256-<base64>'".
struct PolicyHash {
  HashKind kind;
  std::string_view source;
};

// One file: key "/" + its path inside the build folder (case-sensitive), its bytes as one
// brotli stream, and its plain size (a capacity hint only).
struct AssetFile {
  std::string_view key;
  std::span<const std::uint8_t> stored;
  std::size_t plain_size = 0;
};

struct PageHashes {
  std::string_view key;
  std::span<const PolicyHash> hashes;
};

// Static, read-only data; copying the table copies three views, never the bytes.
struct AssetTable {
  std::span<const AssetFile> files;
  std::span<const PolicyHash> global_hashes;
  std::span<const PageHashes> page_hashes;
};

// The table generated from web/dist at build time (defined in the generated source).
AssetTable embedded_asset_table();

// Decodes one whole brotli stream; nothing on a decoding error or trailing bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored,
                                                       std::size_t capacity_hint = 0);

// How the shell reads the page's files. Thread-safe: requests may overlap.
class AssetProvider {
public:
  virtual ~AssetProvider() = default;
  // Called once while the application is set up; does nothing.
  virtual void on_setup() {}
  // The plain bytes under `key` in a new buffer (decoded afresh on every call), or nothing
  // when the key is absent or its stream does not decode.
  virtual std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const = 0;
  // Every key with its stored (compressed) bytes, in table order.
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_files() const = 0;
  // For an HTML file: every global hash first, then the file's own list (if any).
  virtual std::vector<PolicyHash> policy_hashes(std::string_view key) const = 0;
};

// The provider over a static `AssetTable`.
class EmbeddedAssets final : public AssetProvider {
public:
  explicit EmbeddedAssets(AssetTable table) : m_table(table) {}
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_files() const override;
  std::vector<PolicyHash> policy_hashes(std::string_view key) const override;
  const AssetTable& table() const { return m_table; }

private:
  AssetTable m_table;
};

// The answer to one request of the web view.
struct AssetResponse {
  int status = 200;
  std::string content_type;          // always set; "text/plain" for a 500
  std::string allow_origin;          // the page's own origin (the header we would send)
  std::optional<std::string> policy; // the served policy, for HTML answers only
  std::vector<std::uint8_t> body;    // HTML answers already carry the policy as a <meta>
  std::string resolved_key;          // the key that answered, empty for a 500
};

// Turns the request URL (absolute "lodera://localhost/x?q#f", or just "/x?q#f") into the
// path that resolution starts from: origin, query and fragment dropped, one trailing "/"
// removed, percent-decoded (invalid UTF-8 replaced by U+FFFD), "index.html" when empty,
// else without its one leading "/".
std::string request_path(std::string_view url);

// The content type for a body served under `path`: a signature of the body's first bytes
// wins (HTML recognised case-insensitively after white space), unless the path ends in
// ".svg" or the signature says "text/plain"; otherwise the path's last extension decides,
// "text/html" for anything unknown.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body);

// Merges the page's hashes (and fresh nonces) into a configured policy text: directives
// split at ";", sources at single spaces, later duplicates win; "script-src" and then
// "style-src" get "'self'", their nonces and hashes when that kind has any. Written back as
// "name src src; name src". Directive order follows first appearance.
std::string merge_policy(std::string_view configured, std::span<const PolicyHash> hashes,
                         std::span<const std::string> script_nonces = {},
                         std::span<const std::string> style_nonces = {});

// The placeholders the shell fills with a fresh nonce per occurrence in an HTML answer.
inline constexpr std::string_view kScriptNoncePlaceholder = "__LODERA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__LODERA_STYLE_NONCE__";

// Answers one request: candidates `path`, `path.html`, `path/index.html`, `index.html`
// (first found wins, misses logged at debug level); HTML answers (resolved key ending in
// ".html") are read as UTF-8, get their nonce placeholders filled, the merged policy in
// `policy`, and a <meta http-equiv="Content-Security-Policy"> as the first child of <head>
// (the web view cannot take response headers here). When not even "index.html" resolves:
// status 500, body "asset not found: <path>". Never throws.
// `nonce` makes one nonce text per placeholder (decimal of a random 64-bit number when
// empty).
AssetResponse answer_asset_request(const AssetProvider& assets, std::string_view url,
                                   std::string_view configured_policy, std::string_view origin,
                                   const std::function<std::string()>& nonce = {});

} // namespace lodera::appconfig
