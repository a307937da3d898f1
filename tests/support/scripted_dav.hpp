#pragma once
// A small WebDAV server on the scripted HTTP server, serving a `MemoryRemoteStore`: the
// DAV client can then be run against a second server whose answers differ from
// Apache's in form (a default XML namespace instead of a prefix, chunked bodies, hrefs
// given as full URLs) but not in meaning. Statuses follow Apache's: 201/204 for writes,
// 404, 405 for MKCOL on an existing entry, 409 for a missing parent, 412 for a refused
// overwrite.
//
//   MemoryRemoteStore tree;
//   ScriptedDav server(tree);
//   DavRemoteStore store(*build_dav_client(server.base_url(), "u", "t"));

#include <string>

#include "memory_remote_store.hpp"
#include "scripted_http.hpp"

namespace lodera::testing {

class ScriptedDav {
public:
  explicit ScriptedDav(MemoryRemoteStore& tree);
  std::string base_url() const { return m_server.base_url(); }
  ScriptedHttp& server() { return m_server; }

private:
  ScriptedHttp::Reply answer(const ScriptedHttp::Request& request);

  MemoryRemoteStore& m_tree;
  ScriptedHttp m_server;
};

} // namespace lodera::testing
