// Releases: version order, the manifest, signatures, and the download-verify-install
// road against a loopback server, with keys made by the test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "fake_service.hpp"
#include "files.hpp"
#include "release_signer.hpp"
#include "temp_dir.hpp"
#include "update/release.hpp"

namespace lodera::update {
namespace {

using testing::ReleaseSigner;

// Tests how a release is chosen, verified and installed. Versions and manifests are judged from
// text alone, signatures from keys that the signer makes during the run, and downloads from
// servers on loopback. The install tests share one path: a program file is put in a temporary
// folder, some content is signed and served, the install runs, then the program's bytes and the
// folder's listing are compared with what they should be. Refusals matter as much as successes
// there, since a refused release has to leave the old program in place with no partial file beside
// it.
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
  // Each pair is compared both ways round, so a comparison that answers "less" to everything
  // fails. The rows 0.9.0 against 0.10.0 and beta.2 against beta.11 need numeric comparison: as
  // text, "10" sorts before "9" and "11" before "2".
  for (auto [a, b] : ordered) {
    EXPECT_EQ(compare_versions(v(a), v(b)), std::strong_ordering::less) << a << " < " << b;
    EXPECT_EQ(compare_versions(v(b), v(a)), std::strong_ordering::greater) << b << " > " << a;
  }
  // Build metadata, the part after "+", takes no part in precedence, so two builds of one version
  // rank equal and neither counts as newer than the other.
  EXPECT_EQ(compare_versions(v("1.0.0+build.1"), v("1.0.0+build.2")), std::strong_ordering::equal);
}

TEST(Manifest, OffersOnlyANewerReleaseForThisComputer) {
  const auto current = v("0.2.0");
  struct Case {
    std::string body;
    std::optional<std::string_view> kind;
    std::string outcome; // "none", "url:<url>" or "error"
  };
  // With the kind "appimage" the entry "linux-x86_64-appimage" wins, and plain "linux-x86_64"
  // serves when it is absent; a manifest without platforms may give its url and signature at the
  // top level. Age is judged before the platform is looked up: 0.1.9 with empty platforms is
  // "none", while 0.3.0 without an entry for this computer is an error. The rows expect a build
  // for x86-64 Linux.
  const std::vector<Case> cases{
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://d/x","signature":"s"}}})",
       {},
       "url:https://d/x"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64-appimage":{"url":"https://d/a","signature":"s"},
          "linux-x86_64":{"url":"https://d/x","signature":"s"}}})",
       "appimage", "url:https://d/a"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://d/x","signature":"s"}}})", "appimage",
       "url:https://d/x"},
      {R"({"version":"0.3.0","url":"https://d/top","signature":"s"})", {}, "url:https://d/top"},
      // A semantic version and nothing else.
      {R"({"version":"v0.3.0","url":"https://d/top","signature":"s"})", {}, "error"},
      {R"({"version":"0.3","url":"https://d/top","signature":"s"})", {}, "error"},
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
    // The answer has two layers: a failed result is a manifest that could not be used, and a
    // result holding an empty optional is a readable manifest with nothing newer to offer.
    std::string outcome = !got ? "error" : !*got ? "none" : "url:" + (*got)->url;
    EXPECT_EQ(outcome, c.outcome) << c.body;
  }
  // The optional fields change name on the way: "pub_date" becomes the date and "notes" the body.
  // The current version comes from the caller's argument, not from the manifest.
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
  // Minisign's prehashed form signs a 64-byte digest of the file, while its legacy form signs the
  // file's own bytes. The tests therefore hand verify_minisign both this digest and a path,
  // whichever form the signature has.
  std::array<std::uint8_t, 64> digest_of(std::string_view content) {
    FileHasher hasher;
    hasher.update(content);
    return hasher.finish();
  }
  // Every call writes the same path, so a second call replaces what the first one wrote and a path
  // kept from earlier then reads as the newer content. The stream is a temporary that closes at
  // the end of its statement, so the bytes are written out before the path is returned.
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
  // A key with a foreign id can be turned down by comparing ids alone. This copy gets past that
  // comparison, so the refusal has to come from the signature arithmetic itself.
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
  // Flips the lowest bit of the fourth character: the "e" of "release" (0x65) becomes "d" (0x64).
  // The length stays the same, so a check of size alone would miss it.
  changed[3] ^= 1;
  // The signatures are made over the unchanged content; the fourth value of a row is what is
  // really put on disk and hashed. The altered trusted comment fails although the file is intact,
  // because minisign covers that comment with a second signature.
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
    // Written inside the loop because file_with reuses one path: preparing the files of several
    // rows beforehand would leave just the last content on disk.
    const auto path = file_with(c.content);
    auto verified = verify_minisign(c.key, c.signature, digest_of(c.content), path);
    EXPECT_EQ(verified.has_value(), c.holds) << c.name << ": " << (verified ? *verified : verified.error());
  }
  EXPECT_FALSE(parse_public_key("bm90IGEga2V5")); // "not a key"
}

// A loopback release host: the manifest at /latest.json, one release file at any other path.
class ReleaseHost {
public:
  explicit ReleaseHost(std::string content) : m_content(std::move(content)) {
    // The Accept header is recorded before the path is looked at, so an empty list from accepts()
    // means that no request arrived. The lock is needed because the server may call this while the
    // test's own thread is setting the manifest or reading the list.
    m_server = testing::LoopbackServer::start([this](const testing::ServiceRequest& request) {
                 std::lock_guard lock(m_mutex);
                 m_accepts.push_back(request.header("Accept").value_or(""));
                 if (request.target != "/latest.json") return testing::RawReply{200, {}, m_content};
                 return testing::RawReply{m_manifest_status, {{"Content-Type", "application/json"}}, m_manifest};
               }).value();
  }
  std::string url(std::string_view path) const { return m_server->base_url() + std::string(path); }
  // Status and body change under one lock, so a request is answered with a matching pair, not the
  // new status with the old body.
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
  // Declared last, hence destroyed first: the handler it holds uses the mutex, the strings and the
  // list through `this`, and they must still exist while the server is being taken down.
  std::unique_ptr<testing::LoopbackServer> m_server;
};

TEST(Check, AnswersNoneANewerReleaseOrAFailure) {
  ReleaseHost host("x");
  auto client = http::HttpClient::create().value();
  // Each call sends a fresh request, so the test can change the manifest between calls and see the
  // new answer. The empty last argument stands for a build with no kind of its own.
  auto check = [&] { return check_for_update(*client, host.url("/latest.json"), v("0.2.0"), {}); };

  // A 204 is a successful answer meaning that there is nothing to offer: the result holds a value,
  // and that value is an empty optional.
  host.manifest(204, "");
  auto none = check();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // The release address has to point back to this host, because plain http is accepted for
  // loopback alone; the last step of this test uses another host and is refused for that reason.
  host.manifest(200, R"({"version":"0.3.0","url":")" + host.url("/release") + R"(","signature":"s"})");
  auto found = check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "0.3.0");

  // A server error must surface as a failure. Reported as "none", it would tell the user that the
  // program is up to date when nothing was learnt.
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
    // A stream creates its file without execute permission, so the mode is set afterwards. The
    // install test later expects 0755 on the replaced program, which is also how it sees that the
    // new file can be run.
    std::ofstream(target, std::ios::binary) << "the running program";
    ::chmod(target.c_str(), 0755);
  }
  // A directory is listed in no particular order, so a caller expecting more than one name has to
  // sort the result before comparing it. With a single expected name the comparison also proves
  // that nothing else was left behind.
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
  // The image starts with a 64-byte header, so a body of 200,000 - 64 bytes makes a file of
  // exactly 200,000, the length expected in the "Started" event below.
  const std::string content =
      testing::program_image(testing::ProgramImage::LinuxX86_64, std::string(200'000 - 64, 'L'));
  ReleaseHost host(content);
  // The signature names the file "lodera-0.3.0", the address's last segment.
  Release release{.version = "0.3.0", .url = host.url("/lodera-0.3.0"), .signature = signer.sign(content)};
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
            // How many pieces a download comes in is not fixed, so a run of progress calls is
            // folded into one entry. Reading the last entry relies on `started` having been called
            // first; the byte count is added up separately and compared with the whole size.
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
  // The downloaded file takes the old one's place, so its permissions are checked as well as its
  // bytes. The mask 0777 drops the file type bits that st_mode also carries.
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{"lodera"});
  EXPECT_EQ(host.accepts().back(), "application/octet-stream");
}

TEST_F(Install, LeftoversOfAnEndedDownloadAreSweptAndALiveOneIsKept) {
  // The stream is a temporary that has closed before the time is set. Were it still open, its
  // buffered text would be written on closing and bring the modification time back to now, making
  // an old leftover look fresh.
  auto leave = [&](const std::string& name, std::chrono::hours age) {
    const auto file = dir.path() / name;
    std::ofstream(file) << "partial";
    const auto when = std::filesystem::file_time_type::clock::now() - age;
    std::filesystem::last_write_time(file, when);
  };
  // The first name is the one to be swept: this program's prefix, a suffix of eight hexadecimal
  // digits, and an old date. Each of the others fails one of these conditions, so deleting on the
  // name's beginning alone, or on age alone, would remove a file that has to stay.
  leave(".lodera.update-0badf00d", std::chrono::hours(48)); // a crashed download
  leave(".lodera.update-12345678", std::chrono::hours(0));  // another download, now
  leave(".lodera.update-notes", std::chrono::hours(48));    // not one of ours
  leave(".other.update-0badf00d", std::chrono::hours(48));  // another program's
  const std::string content = testing::program_image(testing::ProgramImage::LinuxX86_64, "a newer release");
  ReleaseHost host(content);
  Release release{.version = "0.3.0", .url = host.url("/lodera-0.3.0"), .signature = signer.sign(content)};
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
  // Three ways to fail: the right content signed by another key, the right key over other content
  // ("!" added), and text that is no signature at all. Each gets a download of its own and must
  // end in the same state.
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
  // The host records every request it gets, so the empty list shows that the place for the new
  // file is tried before the network is used.
  EXPECT_TRUE(host.accepts().empty());
}

TEST(RunningBuildTest, AnAppImageOnlyWhenTheExecutableLiesUnderItsMount) {
  using K = ProgramKind;
  struct Case {
    std::string name;
    std::string executable;
    // An empty optional is a variable that is not set, which differs from one set to an empty
    // string; the row "empty variables" covers the second case.
    std::optional<std::string_view> appdir, appimage;
    K kind;
    std::string program;
  };
  const std::string mounted = "/tmp/.mount_Ab12/usr/bin/lodera";
  // A process started from an AppImage inherits APPDIR and APPIMAGE, so their presence proves
  // nothing about this executable: it must also lie under the mount. That test goes by whole path
  // components, since "/tmp/.mount_Ab12" is a textual prefix of "/tmp/.mount_Ab12x/usr/bin/lodera"
  // without containing it. When it holds, the program to replace is the image file, not the
  // executable inside the mount.
  const std::vector<Case> cases{
      {"a plain build", "/opt/lodera/lodera", {}, {}, K::Plain, "/opt/lodera/lodera"},
      {"started from its AppImage", mounted, "/tmp/.mount_Ab12", "/home/marie/Lodera.AppImage", K::AppImage,
       "/home/marie/Lodera.AppImage"},
      {"the mount written with a trailing slash", mounted, "/tmp/.mount_Ab12/", "/home/marie/Lodera.AppImage",
       K::AppImage, "/home/marie/Lodera.AppImage"},
      {"a plain build started from another program's AppImage", "/opt/lodera/lodera", "/tmp/.mount_Ed99",
       "/home/marie/Editor.AppImage", K::Plain, "/opt/lodera/lodera"},
      {"a mount whose name is a prefix of the executable's folder", "/tmp/.mount_Ab12x/usr/bin/lodera",
       "/tmp/.mount_Ab12", "/home/marie/Lodera.AppImage", K::Plain, "/tmp/.mount_Ab12x/usr/bin/lodera"},
      {"APPIMAGE without APPDIR", mounted, {}, "/home/marie/Lodera.AppImage", K::Plain, mounted},
      {"APPDIR without APPIMAGE", mounted, "/tmp/.mount_Ab12", {}, K::Plain, mounted},
      {"empty variables", mounted, "", "", K::Plain, mounted},
      {"a relative mount", mounted, "tmp/.mount_Ab12", "/home/marie/Lodera.AppImage", K::Plain, mounted},
      {"a relative image", mounted, "/tmp/.mount_Ab12", "Lodera.AppImage", K::Plain, mounted},
  };
  for (const Case& c : cases) {
    RunningBuild build = running_build(c.executable, c.appdir, c.appimage);
    EXPECT_EQ(build.kind, c.kind) << c.name;
    EXPECT_EQ(build.program, c.program) << c.name;
  }
  // This text is what read_manifest takes as its kind, where "appimage" selects the
  // "linux-x86_64-appimage" entry. A plain build has none and goes straight to "linux-x86_64".
  EXPECT_EQ(manifest_kind(K::AppImage), "appimage");
  EXPECT_EQ(manifest_kind(K::Plain), std::nullopt);
}

TEST(ProgramKindTest, OnlyAnExecutableOfTheBuildsKindForThisComputer) {
  using testing::ProgramImage;
  struct Case {
    ProgramImage image;
    std::string name;
    bool plain, appimage; // accepted by each kind of build
  };
  // An AppImage is itself an ELF executable, so looking at the format and processor is not enough
  // to tell the two kinds apart. Both directions are refused: an AppImage for a plain build, and a
  // plain program for an AppImage.
  const std::vector<Case> cases{
      {ProgramImage::LinuxX86_64, "an ELF x86-64 executable", true, false},
      {ProgramImage::AppImage, "an AppImage", false, true},
      {ProgramImage::LinuxAarch64, "an ARM 64 executable", false, false},
      {ProgramImage::Relocatable, "an object file", false, false},
      {ProgramImage::WindowsExe, "a Windows program", false, false},
      {ProgramImage::Text, "a script", false, false},
  };
  for (const Case& c : cases) {
    const std::string file = testing::program_image(c.image, "body");
    // program_refusal gives a reason when it turns a file down and nothing when it accepts it,
    // hence the negation.
    EXPECT_EQ(!program_refusal(file, ProgramKind::Plain), c.plain) << c.name << " for a plain build";
    EXPECT_EQ(!program_refusal(file, ProgramKind::AppImage), c.appimage) << c.name << " for an AppImage";
  }
  // The image without a body is its 64-byte header. Cut to 63 bytes, it still begins like a valid
  // program, so the refusal has to come from the length.
  const std::string header_only = testing::program_image(ProgramImage::LinuxX86_64);
  EXPECT_TRUE(program_refusal(header_only.substr(0, 63), ProgramKind::Plain)) << "a header cut short";
}

TEST(SignedName, TheTrustedCommentsFileAndTheAddresssLastSegment) {
  // The trusted comment is a list of fields separated by tabs, and the name is taken from the
  // field that begins with "file:". In the next line it ends at the following tab, so "hashed" is
  // not part of it.
  EXPECT_EQ(signed_file_name("timestamp:1700000000\tfile:lodera"), "lodera");
  EXPECT_EQ(signed_file_name("timestamp:1700000000\tfile:Lodera_0.3.0.AppImage\thashed"), "Lodera_0.3.0.AppImage");
  EXPECT_EQ(signed_file_name("timestamp:1700000000"), std::nullopt);
  EXPECT_EQ(signed_file_name("a comment about file:lodera"), std::nullopt) << "a field, not a part of one";
  // The query and fragment are dropped and percent escapes decoded, so "%20" compares as a space.
  // An address that ends in a slash or has no path gives an empty segment; the host is not taken
  // for a file name.
  const std::vector<std::pair<std::string_view, std::string_view>> segments{
      {"https://d.example/dl/Lodera_0.3.0.AppImage", "Lodera_0.3.0.AppImage"},
      {"https://d.example/dl/lodera?token=1#top", "lodera"},
      {"https://d.example/dl/Lodera%20x86_64", "Lodera x86_64"},
      {"https://d.example/dl/", ""},
      {"https://d.example", ""},
  };
  for (auto [url, segment] : segments) EXPECT_EQ(last_url_segment(url), segment) << url;
}

TEST(ReleaseName, CarriesTheVersionOnlyWhole) {
  // Finding the version's text is not enough; what stands on either side counts too. "10.3.0"
  // contains "0.3.0" but belongs to another version, and "0.3.0-rc.1" is a pre-release of it. A
  // hyphen after the number reads as the start of a pre-release, so "-x86_64" is refused where
  // "_x86_64" passes. The row with two names shows that the search goes on after a first match
  // with wrong neighbours.
  const std::vector<std::tuple<std::string_view, std::string_view, bool>> cases = {
      {"Lodera_0.3.0_x86_64.AppImage", "0.3.0", true},
      {"lodera-0.3.0", "0.3.0", true},
      {"0.3.0", "0.3.0", true},
      {"Lodera_0.3.0.AppImage", "0.3.0", true},
      {"lodera-0.3.0-rc.1_x86_64", "0.3.0-rc.1", true},
      {"lodera-0.3.0+build.7", "0.3.0+build.7", true},
      {"Lodera_10.3.0_x86_64", "0.3.0", false},
      {"Lodera_1.0.3.0", "0.3.0", false},
      {"lodera-v0.3.0", "0.3.0", false},
      {"lodera-0.3.01", "0.3.0", false},
      {"lodera-0.3.0-rc.1", "0.3.0", false},
      {"lodera-0.3.0+7", "0.3.0", false},
      {"lodera-0.3.0-x86_64", "0.3.0", false},
      {"lodera-0.3.0-rc.1.2", "0.3.0-rc.1", false},
      {"lodera-0.3.0-rc", "0.3.0-rc.1", false},
      {"lodera-0.1.0", "0.3.0", false},
      {"lodera", "0.3.0", false},
      {"lodera-10.3.0 lodera-0.3.0", "0.3.0", true},
      {"lodera-0.3.0", "", false},
  };
  for (const auto& [name, version, carried] : cases) EXPECT_EQ(carries_version(name, version), carried) << name;
}

TEST(ReleaseName, VersionTextsAreCutAndEscapedForTheLogAndThePage) {
  EXPECT_EQ(shown_version("0.3.0"), "0.3.0");
  // Control characters are written out as escapes, so a version taken from a manifest cannot start
  // a line of its own in the log and pass for another entry.
  EXPECT_EQ(shown_version("0.3.0\n[ERROR] faux\x7f"), "0.3.0\\x0a[ERROR] faux\\x7f");
  const std::string long_one = "0.3.0-" + std::string(1 << 20, 'a');
  const std::string shown = shown_version(long_one);
  EXPECT_EQ(shown, long_one.substr(0, kShownVersionBytes) + "…");
  // A character cut in two is dropped whole.
  const std::string accented = std::string(kShownVersionBytes - 1, 'a') + "é";
  // "é" takes two bytes, so this text is one byte over the limit and a plain cut would keep half
  // of the letter. The result is therefore one byte shorter than the limit, followed by the
  // ellipsis.
  EXPECT_EQ(shown_version(accented), std::string(kShownVersionBytes - 1, 'a') + "…");
  // The byte 0xff can't occur in UTF-8, so it is shown as the replacement character and the text
  // stays valid.
  EXPECT_EQ(shown_version("0.3.0-\xff"), "0.3.0-\uFFFD");

  // Inside the raw string "\n" is a JSON escape, so the parsed version holds a real line break
  // followed by 100,000 letters. The error that quotes it must still be short and on a single
  // line.
  auto unread = read_manifest(R"({"version":"0.3.0\n)" + std::string(100000, 'x') + R"(","url":"https://d/x",
                                  "signature":"s"})",
                              appconfig::parse_semver("0.2.0").value(), {});
  ASSERT_FALSE(unread);
  EXPECT_LT(unread.error().size(), 200u) << unread.error();
  EXPECT_EQ(unread.error().find('\n'), std::string::npos);
}

TEST_F(Install, AFileForAnotherTargetKindOrReleaseLeavesTheProgramByteForByte) {
  using testing::ProgramImage;
  // The length 9 is given because the text begins with a zero byte: 1 + 7 letters + 1. Without it
  // the string would end at that first byte and be empty. Such bytes also show up any handling of
  // the program as text.
  const std::string running = testing::program_image(ProgramImage::LinuxX86_64, std::string("\0running\xff", 9));
  struct Case {
    std::string name;
    ProgramImage served;
    ProgramKind build;
    std::string path;    // of the release's address
    std::string comment; // the signature's trusted comment
    bool installed;
  };
  const std::string stamp = "timestamp:1700000000\t";
  const std::string file = stamp + "file:lodera-0.3.0";
  // Every row is signed with the expected key, so the refusals come from other checks. In the old
  // release under its own address, the signed name and the address agree, and the version alone
  // gives it away. In the other target's file both names carry 0.3.0, and their difference gives
  // it away. In the first accepted row, the folder "/dl/" and the extra field "hashed" do no harm.
  const std::vector<Case> cases{
      {"the Windows installer", ProgramImage::WindowsExe, ProgramKind::Plain, "/lodera-0.3.0", file, false},
      {"an ARM 64 program", ProgramImage::LinuxAarch64, ProgramKind::Plain, "/lodera-0.3.0", file, false},
      {"an object file", ProgramImage::Relocatable, ProgramKind::Plain, "/lodera-0.3.0", file, false},
      {"a script", ProgramImage::Text, ProgramKind::Plain, "/lodera-0.3.0", file, false},
      {"an AppImage over a plain build", ProgramImage::AppImage, ProgramKind::Plain, "/lodera-0.3.0", file, false},
      {"a plain program over an AppImage", ProgramImage::LinuxX86_64, ProgramKind::AppImage,
       "/Lodera_0.3.0_x86_64.AppImage", stamp + "file:Lodera_0.3.0_x86_64.AppImage", false},
      {"an old release under a new release's address", ProgramImage::LinuxX86_64, ProgramKind::Plain, "/lodera-0.3.0",
       stamp + "file:lodera-0.1.0", false},
      // The manifest says 0.3.0; the file, its signature and its address are 0.1.0's own.
      {"an old release, genuine and under its own address", ProgramImage::LinuxX86_64, ProgramKind::Plain,
       "/lodera-0.1.0", stamp + "file:lodera-0.1.0", false},
      {"a release whose version holds the manifest's", ProgramImage::LinuxX86_64, ProgramKind::Plain, "/lodera-10.3.0",
       stamp + "file:lodera-10.3.0", false},
      {"a pre-release of the manifest's version", ProgramImage::LinuxX86_64, ProgramKind::Plain, "/lodera-0.3.0-rc.1",
       stamp + "file:lodera-0.3.0-rc.1", false},
      {"a file with no version in its name", ProgramImage::LinuxX86_64, ProgramKind::Plain, "/lodera",
       stamp + "file:lodera", false},
      {"another target's file under this target's address", ProgramImage::LinuxX86_64, ProgramKind::Plain,
       "/dl/lodera-0.3.0_x86_64", stamp + "file:lodera-0.3.0_aarch64", false},
      {"the release named by its address", ProgramImage::LinuxX86_64, ProgramKind::Plain, "/dl/lodera-0.3.0",
       stamp + "file:lodera-0.3.0\thashed", true},
      {"an AppImage over an AppImage", ProgramImage::AppImage, ProgramKind::AppImage, "/Lodera_0.3.0_x86_64.AppImage",
       stamp + "file:Lodera_0.3.0_x86_64.AppImage", true},
      {"a comment that names no file", ProgramImage::LinuxX86_64, ProgramKind::Plain, "/lodera-0.3.0", "timestamp:1",
       false},
  };
  const MinisignKey key = parse_public_key(signer.public_key_base64()).value();
  for (const Case& c : cases) {
    // The program is written anew for each row, because an accepted row has replaced it and the
    // next comparison needs the known bytes back.
    std::ofstream(target, std::ios::binary | std::ios::trunc) << running;
    // The row's name goes into the body, so the content differs from row to row and an earlier
    // release left in place could not pass for this one.
    const std::string content = testing::program_image(c.served, "release " + c.name);
    ReleaseHost host(content);
    Release release{.version = "0.3.0",
                    .url = host.url(c.path),
                    .signature = signer.sign(content, ReleaseSigner::Algorithm::Prehashed, c.comment)};
    auto done = download_and_install(*client, release, key, InstallTarget(target, c.build), {});
    EXPECT_EQ(done.has_value(), c.installed) << c.name << ": " << (done ? "" : done.error().message());
    EXPECT_EQ(testing::read_file(target), c.installed ? content : running) << c.name;
    EXPECT_EQ(files_in_folder(), std::vector<std::string>{"lodera"}) << c.name << ": no temporary file is left";
  }
}

// A release host that never stops sending: after a head announcing `announced` bytes (or
// no length at all, the body ending when the connection does) it writes until the client
// goes away.
class EndlessHost {
public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back for
  // url(). The thread starts last, once the socket listens and the port is known.
  explicit EndlessHost(std::optional<std::uint64_t> announced) : m_announced(announced) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen, 8) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback socket");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  // The order matters. The flag goes first, so that a woken loop sees it and ends; the two
  // shutdowns then release a thread blocked in accept, or in recv or send on a connection. The
  // listening socket is closed after the join, while no thread can still be using its descriptor.
  ~EndlessHost() {
    m_stopping = true;
    ::shutdown(m_listen, SHUT_RDWR); // wakes accept
    if (int client = m_client.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
  std::uint64_t sent() const { return m_sent; }

private:
  void serve() {
    while (!m_stopping) {
      const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      m_client = client;
      std::string request;
      char buffer[4096];
      // A request may arrive in several pieces, so they are gathered until the blank line that
      // ends the headers. A client that closes early ends the wait as well.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
      // Without this header the body lasts until the connection closes, so the client cannot know
      // its size beforehand and has to count what it receives.
      if (m_announced) head += fmt::format("Content-Length: {}\r\n", *m_announced);
      head += "\r\n";
      const std::string block(64 * 1024, ' ');
      bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      while (open && !m_stopping) {
        // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return.
        // Without it the SIGPIPE signal would by default end the whole test program, and here the
        // client hanging up is the expected ending.
        const ssize_t n = ::send(client, block.data(), block.size(), MSG_NOSIGNAL);
        open = n > 0;
        if (open) m_sent += static_cast<std::uint64_t>(n);
      }
      m_client = -1;
      ::close(client);
    }
  }

  std::optional<std::uint64_t> m_announced;
  int m_listen = -1;
  std::uint16_t m_port = 0;
  // Shared by the server's thread and the test's: the descriptor being served, or -1 between
  // connections, which the destructor reads to know whether there is one to shut down.
  std::atomic<int> m_client{-1};
  std::atomic<bool> m_stopping{false};
  std::atomic<std::uint64_t> m_sent{0};
  std::thread m_thread;
};

TEST(Check, AManifestPastOneMebibyteIsRefusedWhetherAnnouncedOrNot) {
  ReleaseHost host("x");
  auto client = http::HttpClient::create().value();
  // Builds a valid manifest of exactly `size` bytes: the filler stops two short, and the closing
  // quote and brace make up the rest. `size` must be at least the length of the opening part plus
  // two, or the unsigned subtraction wraps round.
  auto manifest_of_size = [&](std::size_t size) {
    std::string body = R"({"version":"0.3.0","url":")" + host.url("/lodera-0.3.0") + R"(","signature":"s","notes":")";
    body.append(size - body.size() - 2, 'n');
    return body + "\"}";
  };
  host.manifest(200, manifest_of_size(kMaxManifestBytes));
  auto whole = check_for_update(*client, host.url("/latest.json"), v("0.2.0"), {});
  ASSERT_TRUE(whole && *whole) << "a manifest of exactly the cap is read";
  // One byte more than the manifest just accepted, so the two calls together fix the limit as
  // inclusive.
  host.manifest(200, manifest_of_size(kMaxManifestBytes + 1));
  auto announced = check_for_update(*client, host.url("/latest.json"), v("0.2.0"), {});
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().message(), "mise à jour : manifeste trop grand");

  // This body has no announced length and no end, so the limit must be applied while reading; a
  // client that waited for the whole body would not return.
  EndlessHost endless(std::nullopt);
  auto unannounced = check_for_update(*client, endless.url("/latest.json"), v("0.2.0"), {});
  ASSERT_FALSE(unannounced);
  EXPECT_EQ(unannounced.error().message(), "mise à jour : manifeste trop grand");
}

TEST_F(Install, AReleasePastTheCeilingIsRefusedAndItsPartialFileRemoved) {
  const std::string running = testing::read_file(target);
  const MinisignKey key = parse_public_key(signer.public_key_base64()).value();
  struct Case {
    std::string name;
    std::optional<std::uint64_t> announced;
    std::uint64_t ceiling;
    bool started; // the page was told a download began
  };
  // The announced sizes are refused from the header alone, before `started` is called. With no
  // length the download has to begin, and it stops once too much has come in; that row uses a
  // ceiling of 1,048,576 bytes so that the test need not transfer the real maximum.
  const std::vector<Case> cases{
      {"announced as 1 TiB", std::uint64_t{1} << 40, kMaxReleaseBytes, false},
      {"announced one byte past the ceiling", kMaxReleaseBytes + 1, kMaxReleaseBytes, false},
      {"not announced, received past a ceiling", std::nullopt, 1 << 20, true},
  };
  for (const Case& c : cases) {
    EndlessHost host(c.announced);
    Release release{.version = "0.3.0", .url = host.url("/lodera-0.3.0"), .signature = signer.sign("x")};
    bool started = false;
    std::uint64_t received = 0;
    DownloadEvents sink{.started = [&](std::optional<std::uint64_t>) { started = true; },
                        .progress = [&](std::uint64_t n) { received += n; }};
    auto staged = download_release(*client, release, key, target, sink, c.ceiling);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_EQ(staged.error().message(), fmt::format("mise à jour : la version dépasse {} octets", c.ceiling)) << c.name;
    EXPECT_EQ(started, c.started) << c.name;
    // Progress reported to the page adds up to no more than the ceiling, even though the host goes
    // on sending past it.
    EXPECT_LE(received, c.ceiling) << c.name;
    EXPECT_EQ(testing::read_file(target), running) << c.name;
    EXPECT_EQ(files_in_folder(), std::vector<std::string>{"lodera"}) << c.name << ": the partial file is removed";
  }
}

TEST_F(Signatures, TheLegacyAlgorithmIsCheckedOnlyUnderItsSizeCap) {
  auto key = parse_public_key(signer.public_key_base64()).value();
  // Sparse: its size past the cap costs no disk.
  const auto large = dir.path() / "large";
  { std::ofstream(large, std::ios::binary).put('x'); }
  // The stream was closed by the end of its block, so the "x" is already on disk; growing the file
  // leaves it first and fills the rest with bytes that read as zero, one byte over the cap.
  std::filesystem::resize_file(large, kMaxLegacySignedBytes + 1);
  const std::string legacy = signer.sign("x", ReleaseSigner::Algorithm::Legacy);
  // The signature and the digest both belong to "x", so neither is malformed. The exact error text
  // shows that the file was turned down for its size, not for a signature that failed to match.
  auto refused = verify_minisign(key, legacy, digest_of("x"), large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "signature : fichier trop grand pour l'ancien algorithme « Ed »");
  const auto small = file_with("x");
  EXPECT_TRUE(verify_minisign(key, legacy, digest_of("x"), small)) << "under the cap it is checked";
}

} // namespace
} // namespace lodera::update
