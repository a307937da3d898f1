#pragma once
// The active space's WebDAV client: base address, credentials and the HTTP client.

#include <memory>
#include <string>

namespace lodera::webdav {

class HttpClient;

struct DavClient {
  std::string base_url; // no trailing "/"
  std::string username;
  std::string token;
  std::shared_ptr<HttpClient> http;
};

} // namespace lodera::webdav
