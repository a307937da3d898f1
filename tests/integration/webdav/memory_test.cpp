// What a huge PROPFIND answer costs in memory: held once while it is read, and given
// back to the system afterwards.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "scripted_http.hpp"
#include "webdav/client.hpp"

namespace lodera::webdav {
namespace {

using testing::ScriptedHttp;
using Reply = ScriptedHttp::Reply;

// Resident bytes now ("VmRSS") or at the peak since the last reset ("VmHWM").
std::size_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

std::string listing(std::size_t entries) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  body.reserve(entries * 430);
  for (std::size_t i = 0; i < entries; ++i) {
    // As Apache writes one: its namespaces on every response, one property a line.
    body += "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">\n<D:href>/Zone/Dossier%20" +
            std::to_string(i / 100) + "/fichier%20n%C2%B0" + std::to_string(i) +
            ".pdf</D:href>\n<D:propstat>\n<D:prop>\n<lp1:resourcetype/>\n<lp1:getcontentlength>" +
            std::to_string(1000 + i) +
            "</lp1:getcontentlength>\n<lp1:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</lp1:getlastmodified>\n"
            "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n";
  }
  body += "</D:multistatus>\n";
  return body;
}

TEST(PropfindMemory, AHugeAnswerIsHeldOnceAndGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory and shadows the rest: resident sizes say nothing here";
#endif
  const std::size_t entries = 200'000;
  // Sent without a length, as Apache sends a listing: the reader cannot size it first.
  const std::string reply = [&] {
    std::string body = listing(entries);
    return "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\nConnection: close\r\n\r\n" +
           body;
  }();
  const std::size_t body_size = reply.size();
  ScriptedHttp server([&reply](const ScriptedHttp::Request&) { return Reply{reply, true}; });
  auto http = http::HttpClient::create();
  ASSERT_TRUE(http);
  DavClient client{server.base_url(), "alice", "jeton", *http};

  // Warm up the client and the server's thread so that what follows is the answer alone.
  { auto warm = dav_send(client, dav_request(client, "HEAD", "/")); }
  const std::size_t before = status_bytes("VmRSS");
  ASSERT_TRUE(reset_peak());
  std::size_t listed = 0;
  // On workers, as commands and sync runs do (arenas of their own), a few times over:
  // the allocator keeps what it has once it served a few large answers.
  for (int round = 0; round < 2; ++round) {
    std::thread([&] {
      auto got = propfind(client, "/Zone/", 1);
      listed = got ? got->size() : 0;
    }).join();
  }
  const std::size_t peak = status_bytes("VmHWM") - before;
  const std::size_t kept = status_bytes("VmRSS") - std::min(before, status_bytes("VmRSS"));
  ASSERT_EQ(listed, entries);
  RecordProperty("body_bytes", std::to_string(body_size));
  RecordProperty("peak_bytes", std::to_string(peak));
  RecordProperty("kept_bytes", std::to_string(kept));
  // The answer once, plus the entries it became (a fraction of the XML each).
  EXPECT_LT(peak, body_size * 16 / 10) << "peak while reading";
  EXPECT_LT(kept, body_size / 4) << "kept after the answers";
}

// A listing is read whole whether it stays in the allocator's memory or moves to pages of
// its own while it arrives (about 1 MiB), with its length announced or not.
TEST(PropfindMemory, ListingsOnEitherSideOfTheMoveAreReadWhole) {
  auto http = http::HttpClient::create();
  ASSERT_TRUE(http);
  for (std::size_t entries : {1u, 2'000u, 2'600u, 8'000u}) {
    const std::string body = listing(entries);
    for (auto framing : {ScriptedHttp::Framing::ContentLength, ScriptedHttp::Framing::CloseDelimited}) {
      ScriptedHttp server([&](const ScriptedHttp::Request&) {
        return Reply::make(207, "Multi-Status", {{"Content-Type", "application/xml; charset=utf-8"}}, body, framing);
      });
      DavClient client{server.base_url(), "alice", "jeton", *http};
      auto got = propfind(client, "/Zone/", 1);
      ASSERT_TRUE(got) << entries << ": " << got.error().message();
      ASSERT_EQ(got->size(), entries) << body.size() << " bytes";
      EXPECT_EQ(got->back().size, 1000 + entries - 1);
    }
  }
}

} // namespace
} // namespace lodera::webdav
