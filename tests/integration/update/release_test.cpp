// Releases: version order, the manifest, signatures, and the download-verify-install
// road against a loopback server, with keys made by the test.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fake_service.hpp"
#include "files.hpp"
#include "release_signer.hpp"
#include "temp_dir.hpp"
#include "update/release.hpp"

namespace lodera::update {
namespace {

using testing::ReleaseSigner;

appconfig::SemVer v(std::string_view text) { return appconfig::parse_semver(text).value(); }

TEST(Versions, FollowSemanticVersionPrecedence) {
  // each row: a < b
  const std::vector<std::pair<std::string_view, std::string_view>> ordered{
      {"0.2.0", "0.3.0"},
      {"0.2.0", "0.2.1"},
      {"0.9.0", "0.10.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.2.0", "1.0.0-alpha"},
  };
  for (auto [a, b] : ordered) {
    EXPECT_EQ(compare_versions(v(a), v(b)), std::strong_ordering::less) << a << " < " << b;
    EXPECT_EQ(compare_versions(v(b), v(a)), std::strong_ordering::greater) << b << " > " << a;
  }
  EXPECT_EQ(compare_versions(v("1.0.0+build.1"), v("1.0.0+build.2")), std::strong_ordering::equal);
}

TEST(Manifest, OffersOnlyANewerReleaseForThisComputer) {
  const auto current = v("0.2.0");
  struct Case {
    std::string body;
    std::optional<std::string_view> kind;
    std::string outcome; // "none", "url:<url>" or "error"
  };
  const std::vector<Case> cases{
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://d/x","signature":"s"}}})",
       {},
       "url:https://d/x"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64-appimage":{"url":"https://d/a","signature":"s"},
          "linux-x86_64":{"url":"https://d/x","signature":"s"}}})",
       "appimage", "url:https://d/a"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://d/x","signature":"s"}}})", "appimage",
       "url:https://d/x"},
      {R"({"version":"v0.3.0","url":"https://d/top","signature":"s"})", {}, "url:https://d/top"},
      {R"({"version":"0.2.0","url":"https://d/top","signature":"s"})", {}, "none"},
      {R"({"version":"0.1.9","platforms":{}})", {}, "none"},
      {R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://d/w","signature":"s"}}})", {}, "error"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"s"}}})", {}, "error"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://d/x"}}})", {}, "error"},
      {R"({"version":"0.3.0"})", {}, "error"},
      {R"({"version":"trois","url":"https://d/top","signature":"s"})", {}, "error"},
      {R"({"version":"0.3.0", )", {}, "error"},
      {R"([1,2])", {}, "error"},
  };
  for (const Case& c : cases) {
    auto got = read_manifest(c.body, current, c.kind);
    std::string outcome = !got ? "error" : !*got ? "none" : "url:" + (*got)->url;
    EXPECT_EQ(outcome, c.outcome) << c.body;
  }
  auto release = read_manifest(R"({"version":"0.3.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
                                   "url":"https://d/top","signature":"s"})",
                               current, {});
  ASSERT_TRUE(release && *release);
  EXPECT_EQ((*release)->version, "0.3.0");
  EXPECT_EQ((*release)->current_version, "0.2.0");
  EXPECT_EQ((*release)->date, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*release)->body, "n");
}

TEST(Addresses, HttpsOrPlainHttpToLoopbackOnly) {
  for (std::string_view ok : {"https://download.lodera.example/latest.json", "http://127.0.0.1:8080/x",
                              "http://localhost/x", "http://[::1]:9/x"})
    EXPECT_TRUE(is_update_address(ok)) << ok;
  for (std::string_view bad : {"http://download.lodera.example/x", "ftp://127.0.0.1/x", "file:///tmp/x",
                               "http://127.0.0.1.evil.example/x", "http://user@evil.example/x", "https://"})
    EXPECT_FALSE(is_update_address(bad)) << bad;
}

class Signatures : public ::testing::Test {
protected:
  std::array<std::uint8_t, 64> digest_of(std::string_view content) {
    FileHasher hasher;
    hasher.update(content);
    return hasher.finish();
  }
  std::filesystem::path file_with(std::string_view content) {
    auto path = dir.path() / "release";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  testing::TempDir dir;
  ReleaseSigner signer;
};

TEST_F(Signatures, HoldOnlyForTheSignedFileKeyAndComment) {
  const std::string content = "a release, byte for byte";
  auto key = parse_public_key(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  ReleaseSigner other;
  auto other_key = parse_public_key(other.public_key_base64()).value();
  auto same_id_key = other_key;
  same_id_key.key_id = key->key_id; // the right id, the wrong key

  const auto file = file_with(content);
  struct Case {
    std::string name;
    MinisignKey key;
    std::string signature;
    std::string content;
    bool holds;
  };
  std::string changed = content;
  changed[3] ^= 1;
  const std::vector<Case> cases{
      {"prehashed", *key, signer.sign(content), content, true},
      {"legacy", *key, signer.sign(content, ReleaseSigner::Algorithm::Legacy), content, true},
      {"a changed byte", *key, signer.sign(content), changed, false},
      {"a changed byte, legacy", *key, signer.sign(content, ReleaseSigner::Algorithm::Legacy), changed, false},
      {"another key id", other_key, signer.sign(content), content, false},
      {"another key with the same id", same_id_key, signer.sign(content), content, false},
      {"a changed trusted comment", *key, signer.sign_then_alter_comment(content, "timestamp:1800000000"), content,
       false},
      {"malformed base64", *key, "@@@not base64@@@", content, false},
      {"an empty signature", *key, "", content, false},
  };
  for (const Case& c : cases) {
    const auto path = file_with(c.content);
    auto verified = verify_minisign(c.key, c.signature, digest_of(c.content), path);
    EXPECT_EQ(verified.has_value(), c.holds) << c.name << ": " << (verified ? *verified : verified.error());
  }
  EXPECT_FALSE(parse_public_key("bm90IGEga2V5")); // "not a key"
}

// A loopback release host: the manifest and one release file.
class ReleaseHost {
public:
  explicit ReleaseHost(std::string content) : m_content(std::move(content)) {
    m_server = testing::LoopbackServer::start([this](const testing::ServiceRequest& request) {
                 std::lock_guard lock(m_mutex);
                 m_accepts.push_back(request.header("Accept").value_or(""));
                 if (request.target == "/release") return testing::RawReply{200, {}, m_content};
                 return testing::RawReply{m_manifest_status, {{"Content-Type", "application/json"}}, m_manifest};
               }).value();
  }
  std::string url(std::string_view path) const { return m_server->base_url() + std::string(path); }
  void manifest(std::uint16_t status, std::string body) {
    std::lock_guard lock(m_mutex);
    m_manifest_status = status;
    m_manifest = std::move(body);
  }
  std::vector<std::string> accepts() {
    std::lock_guard lock(m_mutex);
    return m_accepts;
  }

private:
  std::string m_content;
  std::mutex m_mutex;
  std::uint16_t m_manifest_status = 204;
  std::string m_manifest;
  std::vector<std::string> m_accepts;
  std::unique_ptr<testing::LoopbackServer> m_server;
};

TEST(Check, AnswersNoneANewerReleaseOrAFailure) {
  ReleaseHost host("x");
  auto client = http::HttpClient::create().value();
  auto check = [&] { return check_for_update(*client, host.url("/latest.json"), v("0.2.0"), {}); };

  host.manifest(204, "");
  auto none = check();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  host.manifest(200, R"({"version":"0.3.0","url":")" + host.url("/release") + R"(","signature":"s"})");
  auto found = check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "0.3.0");

  host.manifest(500, "");
  EXPECT_FALSE(check());
  host.manifest(200, R"({"version":"0.3.0","url":"http://downloads.example/release","signature":"s"})");
  EXPECT_FALSE(check()) << "a release address in plain http to another host is refused";
  EXPECT_EQ(host.accepts().front(), "application/json");
}

class Install : public ::testing::Test {
protected:
  void SetUp() override {
    target = dir.path() / "lodera";
    std::ofstream(target, std::ios::binary) << "the running program";
    ::chmod(target.c_str(), 0755);
  }
  std::vector<std::string> files_in_folder() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    return names;
  }
  testing::TempDir dir;
  std::filesystem::path target;
  ReleaseSigner signer;
  std::shared_ptr<http::HttpClient> client = http::HttpClient::create().value();
};

TEST_F(Install, AVerifiedReleaseReplacesTheProgramAfterItsEventsInOrder) {
  const std::string content(200'000, 'L');
  ReleaseHost host(content);
  Release release{.version = "0.3.0", .url = host.url("/release"), .signature = signer.sign(content)};
  std::vector<std::string> events;
  std::uint64_t received = 0;
  DownloadEvents sink{
      .started =
          [&](std::optional<std::uint64_t> length) {
            events.push_back("Started " + std::to_string(length.value_or(0)));
          },
      .progress =
          [&](std::uint64_t n) {
            received += n;
            if (events.back() != "Progress") events.push_back("Progress");
          },
      .finished = [&] { events.push_back("Finished"); },
  };
  auto done =
      download_and_install(*client, release, parse_public_key(signer.public_key_base64()).value(), target, sink);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(events, (std::vector<std::string>{"Started 200000", "Progress", "Finished"}));
  EXPECT_EQ(received, content.size());
  EXPECT_EQ(testing::read_file(target), content);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{"lodera"});
  EXPECT_EQ(host.accepts().back(), "application/octet-stream");
}

TEST_F(Install, LeftoversOfAnEndedDownloadAreSweptAndALiveOneIsKept) {
  auto leave = [&](const std::string& name, std::chrono::hours age) {
    const auto file = dir.path() / name;
    std::ofstream(file) << "partial";
    const auto when = std::filesystem::file_time_type::clock::now() - age;
    std::filesystem::last_write_time(file, when);
  };
  leave(".lodera.update-0badf00d", std::chrono::hours(48)); // a crashed download
  leave(".lodera.update-12345678", std::chrono::hours(0));  // another download, now
  leave(".lodera.update-notes", std::chrono::hours(48));    // not one of ours
  leave(".other.update-0badf00d", std::chrono::hours(48));  // another program's
  const std::string content = "a newer release";
  ReleaseHost host(content);
  Release release{.version = "0.3.0", .url = host.url("/release"), .signature = signer.sign(content)};
  ASSERT_TRUE(download_and_install(*client, release, parse_public_key(signer.public_key_base64()).value(), target, {}));
  auto names = files_in_folder();
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{".lodera.update-12345678", ".lodera.update-notes",
                                             ".other.update-0badf00d", "lodera"}));
}

TEST_F(Install, ABadSignatureLeavesTheProgramUntouchedAfterFinished) {
  const std::string content = "a tampered release";
  ReleaseHost host(content);
  ReleaseSigner stranger;
  for (const std::string& signature : {stranger.sign(content), signer.sign(content + "!"), std::string("garbage")}) {
    Release release{.version = "0.3.0", .url = host.url("/release"), .signature = signature};
    bool finished = false;
    DownloadEvents sink{.finished = [&] { finished = true; }};
    auto done =
        download_and_install(*client, release, parse_public_key(signer.public_key_base64()).value(), target, sink);
    EXPECT_FALSE(done);
    EXPECT_TRUE(finished) << "the download completes before the signature is checked";
    EXPECT_EQ(testing::read_file(target), "the running program");
    EXPECT_EQ(files_in_folder(), std::vector<std::string>{"lodera"}) << "no temporary file is left";
  }
}

TEST_F(Install, APlaceThatCannotBeWrittenIsAFailureAndNothingIsDownloaded) {
  // Root writes into read-only folders; a parent that is a file refuses everyone.
  const auto blocked = dir.path() / "not-a-folder";
  std::ofstream(blocked) << "x";
  ReleaseHost host("x");
  Release release{.version = "0.3.0", .url = host.url("/release"), .signature = signer.sign("x")};
  auto done = download_and_install(*client, release, parse_public_key(signer.public_key_base64()).value(),
                                   blocked / "lodera", {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("mise à jour : écriture de ")) << done.error().message();
  EXPECT_TRUE(host.accepts().empty());
}

} // namespace
} // namespace lodera::update
