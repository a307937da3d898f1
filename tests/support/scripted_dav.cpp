/*
 * Turns WebDAV requests into calls on an in-memory tree and turns the results back into HTTP
 * answers. The target is percent-decoded into a tree path, the method picks a branch, and a failed
 * tree call leaves through one table that maps error kinds to statuses. Paths go back out encoded
 * and XML-escaped in the PROPFIND listing. Write conditions are read from the request headers and
 * passed to the tree, which decides on them. The server holds no tree state of its own, so a test
 * sees its changes directly in the store it passed in.
 */
#include "scripted_dav.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "webdav/client.hpp"

namespace lodera::testing {
namespace {

using Reply = ScriptedHttp::Reply;

// Quotes stay as they are, so the result fits element text but not an attribute value.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += c;
    }
  }
  return out;
}

// Works byte by byte and keeps "/" so the separators survive. The char must be unsigned for the
// shift to give an index from 0 to 15: a byte 0x20 that is in the set becomes kHex[2] and kHex[0],
// "%20".
std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c != '/' && webdav::in_dav_segment_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Reply status_reply(int status) {
  return Reply::make(status, std::string(http::reason_phrase(static_cast<std::uint16_t>(status))), {}, "");
}

// Apache's statuses for the contract's error kinds; `conflict` is the one for an
// existing target, which differs between MKCOL (405) and MOVE (412).
Reply error_reply(const AppError& error, int conflict) {
  switch (error.kind()) {
  case ErrorKind::NotFound: return status_reply(404);
  case ErrorKind::AlreadyExists: return status_reply(conflict);
  case ErrorKind::MissingParent: return status_reply(409);
  case ErrorKind::Unauthorized: return status_reply(401);
  case ErrorKind::ReadOnly: return status_reply(403);
  case ErrorKind::Locked: return status_reply(423);
  case ErrorKind::QuotaExceeded: return status_reply(507);
  // The error carries its own status here, so a tree set up to fail with a given status passes it
  // on unchanged.
  case ErrorKind::Http: return status_reply(error.status());
  case ErrorKind::Network: return Reply{"", true}; // the connection drops without an answer
  default: return status_reply(500);
  }
}

// The sink GET downloads into. The bytes are complete in memory after each append, so sync and
// close have nothing to do.
class StringFile final : public WritableFile {
public:
  FsResult<void> append(std::string_view bytes) override {
    m_bytes += bytes;
    return {};
  }
  FsResult<void> sync() override { return {}; }
  FsResult<void> close() override { return {}; }
  std::string m_bytes;
};

} // namespace

// Only a reference to the tree is kept, so it must outlive this object. The handler uses `m_tree`,
// which is declared before `m_server`: it is bound before the server starts and stays valid until
// the server has been destroyed.
ScriptedDav::ScriptedDav(MemoryRemoteStore& tree)
    : m_tree(tree), m_server([this](const ScriptedHttp::Request& request) { return answer(request); }) {}

ScriptedHttp::Reply ScriptedDav::answer(const ScriptedHttp::Request& request) {
  const std::string path = percent_decode(request.target);
  const std::string& method = request.method;

  if (method == "PROPFIND") {
    auto self = m_tree.stat(path);
    if (!self) return error_reply(self.error(), 405);
    std::vector<webdav::DavEntry> entries{**self};
    // A missing Depth counts as 1. "infinity" is not told apart from "1": both get the result of
    // one list() call after the entry itself.
    if (request.header("Depth").value_or("1") != "0" && (*self)->isDir) {
      auto children = m_tree.list(path);
      if (!children) return error_reply(children.error(), 405);
      entries.insert(entries.end(), children->begin(), children->end());
    }
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<multistatus xmlns=\"DAV:\">";
    for (const auto& entry : entries) {
      // The root's path is emptied first because the folder's closing "/" is added after it;
      // otherwise its href would end in "//". A folder "/a" becomes the base URL plus "/a/".
      std::string href = base_url() + encode_path(entry.path == "/" ? "" : entry.path) + (entry.isDir ? "/" : "");
      body += "<response><href>" + xml_escape(href) + "</href><propstat><prop>";
      body += entry.isDir ? "<resourcetype><collection/></resourcetype>" : "<resourcetype/>";
      // A size or date the entry lacks is left out of the answer rather than sent as an empty
      // property.
      if (entry.size) body += fmt::format("<getcontentlength>{}</getcontentlength>", *entry.size);
      if (entry.lastModified)
        body += "<getlastmodified>" + webdav::format_http_date(*entry.lastModified) + "</getlastmodified>";
      body += "</prop><status>HTTP/1.1 200 OK</status></propstat></response>";
    }
    body += "</multistatus>";
    return Reply::make(207, "Multi-Status", {{"Content-Type", "application/xml; charset=utf-8"}}, body,
                       ScriptedHttp::Framing::Chunked);
  }
  if (method == "GET") {
    StringFile out;
    auto got = m_tree.download(path, out, {});
    if (!got) return error_reply(got.error(), 405);
    return Reply::make(200, "OK", {{"Content-Type", "application/octet-stream"}}, out.m_bytes);
  }
  if (method == "HEAD") {
    auto version = m_tree.head(path);
    if (!version) return error_reply(version.error(), 405);
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/octet-stream"}};
    if (version->lastModified) headers.emplace_back("Last-Modified", webdav::format_http_date(*version->lastModified));
    if (version->etag) headers.emplace_back("ETag", *version->etag);
    // The head a GET would send (its length included), without the body.
    const std::size_t size = static_cast<std::size_t>(version->size.value_or(0));
    // The zero bytes exist just to make the Content-Length right. For a 5-byte file the head says
    // 5, then the last 5 bytes are cut off again. This needs the default framing, where the body
    // stands unchanged at the end; an unknown size counts as 0.
    Reply reply = Reply::make(200, "OK", headers, std::string(size, '\0'));
    reply.bytes.resize(reply.bytes.size() - size);
    return reply;
  }
  // The first header that applies wins. An If-None-Match other than "*" is passed over, and a date
  // that does not parse leaves the write unconditional.
  auto condition = [&request] {
    if (request.header("If-None-Match").value_or("") == "*") return webdav::WriteCondition::absent();
    if (auto match = request.header("If-Match")) return webdav::WriteCondition::match(std::string(*match));
    if (auto since = request.header("If-Unmodified-Since"))
      if (auto when = webdav::parse_http_date(*since)) return webdav::WriteCondition::unmodified_since(*when);
    return webdav::WriteCondition::any();
  };
  if (method == "PUT") {
    // Must be asked before the upload, which creates the file; it decides between 204 and 201.
    const bool existed = m_tree.file(path).has_value();
    std::string_view rest = request.body;
    // Hands out the body in pieces no larger than the buffer and returns 0 at its end: 10 bytes
    // through a 4-byte buffer give 4, 4, 2, 0. It holds `rest` by reference, so it must not be
    // used after this block.
    http::ChunkSource source = [&rest](std::span<char> buffer) -> Result<std::size_t> {
      std::size_t n = std::min(buffer.size(), rest.size());
      std::copy_n(rest.data(), n, buffer.data());
      rest.remove_prefix(n);
      return n;
    };
    const auto wanted = condition();
    auto stored = m_tree.upload(path, std::move(source), request.body.size(), wanted);
    // An existing target is a failed precondition (412) when the client set a condition, and 405
    // when it set none.
    if (!stored) return error_reply(stored.error(), wanted.kind == webdav::WriteCondition::Kind::Any ? 405 : 412);
    return status_reply(existed ? 204 : 201);
  }
  if (method == "MOVE") {
    std::string destination = request.header("Destination").value_or("");
    // The header may hold a full URL or just a path; cutting off our own base leaves the path in
    // both cases.
    if (destination.starts_with(base_url())) destination.erase(0, base_url().size());
    const std::string to = percent_decode(destination);
    // Asked before the move, since afterwards the target exists either way. A folder counts as
    // well as a file.
    const bool replaced = m_tree.file(to).has_value() || m_tree.folder_exists(to);
    const auto overwrite =
        request.header("Overwrite").value_or("T") == "F" ? webdav::Overwrite::No : webdav::Overwrite::Yes;
    auto moved = m_tree.move(path, to, overwrite);
    if (!moved) return error_reply(moved.error(), 412);
    return status_reply(replaced ? 204 : 201);
  }
  if (method == "DELETE") {
    const auto wanted = condition();
    auto removed = m_tree.remove(path, wanted);
    if (!removed) return error_reply(removed.error(), wanted.kind == webdav::WriteCondition::Kind::Any ? 405 : 412);
    return status_reply(204);
  }
  if (method == "MKCOL") {
    auto made = m_tree.make_folder(path);
    if (!made) return error_reply(made.error(), 405);
    return status_reply(201);
  }
  return status_reply(405);
}

} // namespace lodera::testing
