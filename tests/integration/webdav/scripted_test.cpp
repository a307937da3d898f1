// The WebDAV client against a scripted loopback server: what goes on the wire, and what
// happens with answers a real server would not give.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "scripted_http.hpp"
#include "temp_dir.hpp"
#include "webdav/client.hpp"
#include "webdav/propfind.hpp"

namespace lodera::webdav {
namespace {

using testing::ScriptedHttp;
using Reply = ScriptedHttp::Reply;
using Framing = ScriptedHttp::Framing;

// Runs DavClient calls against a server in the same process whose handler returns canned replies,
// then checks both sides: the value or AppError the caller gets, and the requests and connections
// the server recorded. The XML helpers build answer bodies as plain text, so a test can send
// sound, odd or broken ones. The fixture supplies a log capture and a temporary folder, and
// client_for needs a server that is already running, since it takes the address from it. Request
// counts show that a refused call sent nothing, and connection counts show reuse.
const std::string kXml = "application/xml; charset=utf-8";

// Joins ready-made response fragments without escaping them. An empty list still gives a
// well-formed document with no responses, which the dav_stat test relies on.
std::string multistatus(const std::vector<std::string>& responses) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  for (const auto& r : responses) body += r;
  return body + "</D:multistatus>";
}

// The empty resourcetype marks a plain file. The href goes in as given, so callers pass it
// percent-encoded, as in /Zone/b%20c.txt.
std::string file_response(const std::string& href, std::uint64_t size) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" +
         std::to_string(size) +
         "</D:getcontentlength><D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// The collection element inside resourcetype marks a folder. Unlike file_response, the propstat
// has no status, length or date.
std::string dir_response(const std::string& href) {
  return "<D:response><D:href>" + href +
         "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat>"
         "</D:response>";
}

using testing::read_file;

class ScriptedDavTest : public ::testing::Test {
protected:
  void SetUp() override { capture = std::make_unique<testing::LogCapture>(); }
  void TearDown() override { capture.reset(); }

  // The address is passed with a trailing slash, yet tests expect URLs such as base_url() + "/f",
  // so build_dav_client has to drop it before paths are appended.
  DavClient client_for(const ScriptedHttp& server, std::string token = "tok") {
    auto built = build_dav_client(server.base_url() + "/", "alice", std::move(token));
    EXPECT_TRUE(built);
    return *built;
  }

  std::unique_ptr<testing::LogCapture> capture;
  testing::TempDir local;
};

TEST_F(ScriptedDavTest, PropfindSendsTheFixedRequest) {
  ScriptedHttp server([](const ScriptedHttp::Request&) {
    return Reply::make(207, "Multi-Status", {{"Content-Type", kXml}}, multistatus({dir_response("/Zone/")}));
  });
  auto client = client_for(server);
  // Asked as /Zone and answered as /Zone/: the entry has to be recognised as the folder itself
  // despite the final slash, or it would be listed as its own child.
  auto entries = propfind(client, "/Zone", 1);
  ASSERT_TRUE(entries) << entries.error().debug();
  EXPECT_TRUE(entries->empty()); // only the folder itself

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PROPFIND");
  EXPECT_EQ(r.target, "/Zone");
  EXPECT_EQ(r.header("Depth"), "1");
  EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
  // The body is a constant, so its length is known up front: 197 bytes, announced by
  // Content-Length, with no chunked encoding and no Expect handshake.
  EXPECT_EQ(r.header("Content-Length"), "197");
  EXPECT_EQ(r.body, PROPFIND_BODY);
  EXPECT_EQ(r.header("User-Agent"), "LoderaDesktop/0.2.0");
  EXPECT_EQ(r.header("Authorization"), "Basic YWxpY2U6dG9r"); // alice:tok
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("Transfer-Encoding"));
}

TEST_F(ScriptedDavTest, PropfindStatusesAndBodies) {
  // Without an error the call must succeed and entries is compared; otherwise the kind is
  // compared, and error_text too unless it is empty.
  struct Case {
    const char* label;
    Reply reply;
    std::optional<ErrorKind> error;
    std::string error_text;
    std::size_t entries = 0;
  };
  // Two of the four responses are the folder itself, once as /Zone/ and once as a full URL on
  // another host without the final slash. Both are left out, so 2 entries remain.
  const std::string two = multistatus({dir_response("/Zone/"), file_response("/Zone/a.txt", 4),
                                       dir_response("http://h/Zone"), file_response("/Zone/b%20c.txt", 5)});
  // A text/plain "hello" or an empty body gives an empty list, while mismatched tags give a
  // Protocol error. 204 and 201 are Protocol errors too, although they are success statuses, and
  // the message names the standard reason, Created, instead of the Whatever on the wire.
  std::vector<Case> cases = {
      {"207 with entries, self listed twice",
       Reply::make(207, "Multi-Status", {{"Content-Type", kXml}}, two),
       {},
       {},
       2},
      {"200 is read like 207", Reply::make(200, "OK", {{"Content-Type", kXml}}, two), {}, {}, 2},
      {"200 with plain text", Reply::make(200, "OK", {{"Content-Type", "text/plain"}}, "hello"), {}, {}, 0},
      {"empty 207", Reply::make(207, "Multi-Status", {}, ""), {}, {}, 0},
      {"no length, close-delimited", Reply::make(207, "Multi-Status", {}, two, Framing::CloseDelimited), {}, {}, 2},
      {"chunked", Reply::make(207, "Multi-Status", {}, two, Framing::Chunked), {}, {}, 2},
      {"204", Reply::make(204, "No Content", {}, ""), ErrorKind::Protocol,
       "PROPFIND a répondu 204 No Content au lieu de 207"},
      {"201 with an odd reason", Reply::make(201, "Whatever", {}, ""), ErrorKind::Protocol,
       "PROPFIND a répondu 201 Created au lieu de 207"},
      {"423", Reply::make(423, "Locked", {}, ""), ErrorKind::Locked, ""},
      {"507", Reply::make(507, "Insufficient Storage", {}, ""), ErrorKind::QuotaExceeded, ""},
      {"599", Reply::make(599, "", {}, "x"), ErrorKind::Http, ""},
      {"301 is not followed", Reply::make(301, "Moved", {{"Location", "/elsewhere"}}, ""), ErrorKind::Http, ""},
      {"mismatched end tag", Reply::make(207, "Multi-Status", {}, "<a><b></a>"), ErrorKind::Protocol, ""},
      {"cut mid-body", Reply::cut(207, "Multi-Status", {}, two, 40), ErrorKind::Network, ""},
      {"chunked and cut", Reply::cut(207, "Multi-Status", {}, two, 60, Framing::Chunked), ErrorKind::Network, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply reply = c.reply;
    // Each case gets its own server and client, so a connection cut by one case cannot affect the
    // next.
    ScriptedHttp server([reply](const ScriptedHttp::Request&) { return reply; });
    auto client = client_for(server);
    auto entries = propfind(client, "/Zone/", 1);
    if (c.error) {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error().kind(), *c.error) << entries.error().debug();
      if (!c.error_text.empty()) {
        EXPECT_EQ(entries.error().text(), c.error_text);
      }
    } else {
      ASSERT_TRUE(entries) << entries.error().debug();
      EXPECT_EQ(entries->size(), c.entries);
    }
  }
}

TEST_F(ScriptedDavTest, StatusLineIsLoggedButTransportFailureIsNot) {
  {
    ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply::make(599, "", {}, ""); });
    auto client = client_for(server, "very-secret");
    auto result = dav_delete(client, "/a b");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::http(599));
    ASSERT_EQ(capture->lines().size(), 1u);
    // The logged URL has the space encoded as %20, and a status with no known reason shows a
    // placeholder. The token must not appear in the line.
    EXPECT_NE(capture->lines()[0].find("[lodera_desktop_lib::webdav][INFO] DELETE " + server.base_url() +
                                       "/a%20b → 599 <unknown status code>"),
              std::string::npos)
        << capture->lines()[0];
    EXPECT_EQ(capture->lines()[0].find("very-secret"), std::string::npos);
  }
  // The DELETE line is still in the capture and would make the final check for no lines fail.
  capture->clear();
  // Nothing listens on this port any more.
  int port = 0;
  {
    ScriptedHttp gone([](const ScriptedHttp::Request&) { return Reply::make(200, "OK", {}, ""); });
    port = gone.port();
  }
  auto client = build_dav_client("http://127.0.0.1:" + std::to_string(port), "alice", "very-secret");
  ASSERT_TRUE(client);
  auto result = dav_mkcol(*client, "/x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            AppError::network("error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/x)"));
  EXPECT_TRUE(capture->lines().empty());
}

TEST_F(ScriptedDavTest, DownloadsWithoutLengthAndCutBodies) {
  const std::string body(100000, 'z');
  // Neither framing tells the client the size in advance, so progress reports must carry no total,
  // while the returned count must still be 100000.
  std::vector<std::pair<const char*, Reply>> ok_cases = {
      {"chunked", Reply::make(200, "OK", {}, body, Framing::Chunked)},
      {"close-delimited", Reply::make(200, "OK", {}, body, Framing::CloseDelimited)},
  };
  for (auto& [label, reply] : ok_cases) {
    SCOPED_TRACE(label);
    Reply r = reply;
    ScriptedHttp server([r](const ScriptedHttp::Request&) { return r; });
    auto client = client_for(server);
    std::vector<std::optional<std::uint64_t>> totals;
    auto written =
        dav_download_to(client, "/f", local.path() / "f", [&](auto, auto total) { totals.push_back(total); });
    ASSERT_TRUE(written) << written.error().debug();
    EXPECT_EQ(*written, body.size());
    // Both rounds write to the same path, so the second must replace the first file's content:
    // appending would leave 200000 bytes.
    EXPECT_EQ(read_file(local.path() / "f"), body);
    // Without this check the loop below would pass even if progress was never reported.
    ASSERT_FALSE(totals.empty());
    for (auto& t : totals) EXPECT_FALSE(t.has_value());
  }

  // Cut after 1000 bytes of a 100000-byte body: an error, and the partial file stays.
  ScriptedHttp server([&](const ScriptedHttp::Request&) { return Reply::cut(200, "OK", {}, body, 1000); });
  auto client = client_for(server);
  auto written = dav_download_to(client, "/f", local.path() / "cut");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), AppError::network("request or response body error for url (" + server.base_url() + "/f)"));
  EXPECT_EQ(read_file(local.path() / "cut"), body.substr(0, 1000));
}

TEST_F(ScriptedDavTest, MoveCarriesAbsoluteDestinationAndOverwrite) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply::make(201, "Created", {}, ""); });
  auto client = client_for(server);
  // Left as they are, # would start a fragment and ? a query, so they become %23 and %3F; é
  // becomes its two UTF-8 bytes, %C3%A9. The request target and the Destination header need the
  // same encoding.
  ASSERT_TRUE(dav_move(client, "/Zone/a #1.txt", "/Zone/été?.txt", Overwrite::No));
  ASSERT_TRUE(dav_move(client, "/a", "/b", Overwrite::Yes));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "MOVE");
  EXPECT_EQ(requests[0].target, "/Zone/a%20%231.txt");
  EXPECT_EQ(requests[0].header("Destination"), server.base_url() + "/Zone/%C3%A9t%C3%A9%3F.txt");
  EXPECT_EQ(requests[0].header("Overwrite"), "F");
  EXPECT_EQ(requests[1].header("Overwrite"), "T");
}

// Bodies nobody reads have to be cleared from the connection, otherwise their bytes would be taken
// for the start of the next answer. Five rounds of DELETE, GET and PUT give 15 requests, all on
// one connection.
TEST_F(ScriptedDavTest, UnreadAnswersKeepTheConnection) {
  ScriptedHttp server([](const ScriptedHttp::Request& r) {
    if (r.method == "GET") return Reply::make(200, "OK", {}, std::string(5000, 'b'));
    return Reply::make(404, "Not Found", {}, "<html>gone</html>");
  });
  auto client = client_for(server);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(dav_delete(client, "/x").error().kind(), ErrorKind::NotFound);
    // The response object stays in scope until the end of the round, so the PUT below is made
    // while it still exists.
    auto got = dav_get(client, "/y"); // dropped unread
    ASSERT_TRUE(got);
    const std::string data(20000, 'p');
    // Held through a pointer so that copies of the reader share one position and the non-mutable
    // lambda can still advance it.
    auto offset = std::make_shared<std::size_t>(0);
    auto put = dav_put(
        client, "/z",
        [&data, offset](std::span<char> buffer) -> Result<std::size_t> {
          // Takes the smaller of the buffer and what is left. An 8192-byte buffer would give 8192,
          // 8192 and 3616, and then 0 once the offset reaches 20000.
          std::size_t n = std::min(buffer.size(), data.size() - *offset);
          std::copy_n(data.data() + *offset, n, buffer.data());
          *offset += n;
          return n;
        },
        data.size());
    EXPECT_EQ(put.error().kind(), ErrorKind::NotFound);
  }
  EXPECT_EQ(server.requests().size(), 15u);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ScriptedDavTest, StalledUnreadAnswerDoesNotHoldTheCaller) {
  ScriptedHttp server([](const ScriptedHttp::Request&) {
    // Announces 100 bytes, sends 10, then keeps the connection open without a word.
    return Reply{"HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n0123456789", false};
  });
  auto client = client_for(server);
  const auto start = std::chrono::steady_clock::now();
  // The 201 status alone decides the result. The missing 90 bytes never come and the server does
  // not close, so waiting for the whole body would break the time limit below.
  EXPECT_TRUE(dav_mkcol(client, "/slow"));
  EXPECT_TRUE(dav_mkcol(client, "/slow2"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(server.connections(), 2); // the stalled connection was not reused
}

TEST_F(ScriptedDavTest, DotSegmentsAreResolvedAndStatOfEmptyMultistatusIsNone) {
  ScriptedHttp server([](const ScriptedHttp::Request&) {
    return Reply::make(207, "Multi-Status", {{"Content-Type", kXml}}, multistatus({}));
  });
  auto client = client_for(server);
  // The .. segment removes a, so /b is requested. An answer without responses is a success holding
  // no value, which keeps it distinct from a failed call.
  auto stat = dav_stat(client, "/a/../b");
  ASSERT_TRUE(stat);
  EXPECT_FALSE(stat->has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/b");
  EXPECT_EQ(server.requests()[0].header("Depth"), "0");
}

TEST_F(ScriptedDavTest, Latin1AnswerIsDecodedByItsLabel) {
  // The XML declaration says utf-8, but the lone byte E9 is é in Latin-1 and is not valid UTF-8
  // before a "<". The quoted charset in Content-Type is the label that fits the bytes. The href is
  // separate: its %C3%A9 is UTF-8.
  std::string body = multistatus({"<D:response><D:href>/caf%C3%A9</D:href><D:propstat><D:prop><D:displayname>caf\xE9"
                                  "</D:displayname></D:prop></D:propstat></D:response>"});
  ScriptedHttp server([body](const ScriptedHttp::Request&) {
    return Reply::make(207, "Multi-Status", {{"Content-Type", "text/xml; charset=\"ISO-8859-1\""}}, body);
  });
  auto client = client_for(server);
  auto entries = propfind(client, "/", 0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "café");
  EXPECT_EQ((*entries)[0].path, "/café");
}

TEST_F(ScriptedDavTest, UnsafeRequestsAreRefusedBeforeSending) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply::make(200, "OK", {}, ""); });
  auto client = client_for(server);

  // A header value with CR/LF could add headers of its own.
  http::Request injected = dav_request(client, "GET", "/a");
  injected.header("X-Note", "a\r\nX-Evil: 1");
  auto sent = dav_send(client, std::move(injected));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(sent.error().text().starts_with("requête invalide : ")) << sent.error().text();

  // A token with CR/LF only ever travels base64-encoded.
  auto sneaky = client_for(server, "t\r\nX-Evil: 1");
  EXPECT_TRUE(dav_delete(sneaky, "/b"));
  // Only the DELETE of /b arrived; a count of 2 would mean that the GET with the injected header
  // had gone out.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].header("X-Evil"));

  // Credentials never go over plain http to a host that is not loopback.
  auto remote = build_dav_client("http://dav.example.org", "alice", "secret-token");
  ASSERT_TRUE(remote);
  auto refused = dav_probe(*remote);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(refused.error().text().starts_with("requête invalide : ")) << refused.error().text();
  EXPECT_EQ(refused.error().text().find("secret-token"), std::string::npos);

  // localhost and ::1 count as loopback.
  auto by_name = build_dav_client("http://localhost:" + std::to_string(server.port()), "alice", "t");
  ASSERT_TRUE(by_name);
  EXPECT_TRUE(dav_delete(*by_name, "/c"));

  // An address of only slashes leaves an empty base: every request is invalid.
  auto empty = build_dav_client("///", "alice", "t");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->base_url, "");
  auto invalid = dav_mkcol(*empty, "/x");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text().starts_with("requête invalide : ")) << invalid.error().text();

  // Other schemes are not spoken at all.
  auto ftp = build_dav_client("ftp://127.0.0.1:" + std::to_string(server.port()), "alice", "t");
  ASSERT_TRUE(ftp);
  auto no_ftp = dav_delete(*ftp, "/x");
  ASSERT_FALSE(no_ftp);
  EXPECT_TRUE(no_ftp.error().text().starts_with("requête invalide : ")) << no_ftp.error().text();
  // The two are /b and /c. The ftp address carries this server's port, so a request sent there
  // would have been counted.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ScriptedDavTest, DownloadFolderCreationAndWriteFailures) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply::make(200, "OK", {}, "data"); });
  auto client = client_for(server);
  // The parent is a file: the folder cannot be created.
  { std::ofstream(local.path() / "file") << "x"; }
  // dav_download_to creates the parent folder itself, and file/sub cannot be made because file is
  // not a folder. The message names that parent, not the destination.
  auto blocked = dav_download_to(client, "/f", local.path() / "file" / "sub" / "f");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("création de " + (local.path() / "file" / "sub").string() + " : "))
      << blocked.error().text();
  // The destination is a folder: it cannot be opened for writing.
  std::filesystem::create_directories(local.path() / "dir");
  // The parent exists this time, so the failure comes from opening the destination, and the
  // message names the destination itself.
  auto unwritable = dav_download_to(client, "/f", local.path() / "dir");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().text().starts_with("écriture de " + (local.path() / "dir").string() + " : "))
      << unwritable.error().text();
}

} // namespace
} // namespace lodera::webdav
