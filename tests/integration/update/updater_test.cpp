// The update component as the page reaches it: check, download, install and
// download_and_install against a loopback release host, with keys made by the test and
// an installer the test watches.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "appconfig/context.hpp"
#include "fake_service.hpp"
#include "files.hpp"
#include "release_signer.hpp"
#include "temp_dir.hpp"
#include "update/updater.hpp"

namespace lodera::update {
namespace {

using testing::ReleaseSigner;

// A release host: the manifest at /latest.json and the release file at /lodera. The
// release can be held back until the test lets it go.
class ReleaseHost {
public:
  // The handler runs for each request the server receives and takes m_mutex first, so the fields
  // it reads can be changed by the test between requests.
  ReleaseHost() {
    m_server = testing::LoopbackServer::start([this](const testing::ServiceRequest& request) {
                 std::unique_lock lock(m_mutex);
                 m_targets.push_back(request.target);
                 if (request.target == "/lodera-0.3.0") {
                   ++m_release_requests;
                   // The request is counted and announced before the reply is held back, so a test
                   // can learn that a download has begun while its body is still withheld.
                   m_changed.notify_all();
                   // Waiting on the condition variable gives up m_mutex. Without that, hold(false)
                   // could not take the lock and the reply would stay blocked.
                   m_changed.wait(lock, [this] { return !m_hold; });
                   return testing::RawReply{200, {}, m_release};
                 }
                 // A path other than the release gets the manifest reply. Until manifest() is
                 // called, that is a 204 with an empty body.
                 return testing::RawReply{m_status, {{"Content-Type", "application/json"}}, m_manifest};
               }).value();
  }
  std::string url(std::string_view path) const { return m_server->base_url() + std::string(path); }
  void manifest(std::uint16_t status, std::string body) {
    std::lock_guard lock(m_mutex);
    m_status = status;
    m_manifest = std::move(body);
  }
  // Serves `content` as the release, offered with `signature`, version 0.3.0.
  void release(std::string content, const std::string& signature) {
    // manifest() locks m_mutex itself, and std::mutex cannot be locked twice by one thread, so
    // this call has to come before the lock below. The tests call release() before they send the
    // commands that use it.
    manifest(200, nlohmann::json{{"version", "0.3.0"},
                                 {"platforms",
                                  {{"linux-x86_64", {{"url", url("/lodera-0.3.0")}, {"signature", signature}}}}}}
                      .dump());
    std::lock_guard lock(m_mutex);
    m_release = std::move(content);
  }
  void hold(bool on) {
    std::lock_guard lock(m_mutex);
    m_hold = on;
    // Waiters check m_hold again when woken, so notifying is harmless when the hold is being
    // switched on.
    m_changed.notify_all();
  }
  void wait_for_release_request() {
    std::unique_lock lock(m_mutex);
    // The count is not reset, so this returns at once if the release was requested earlier in the
    // same test. The wait has no time limit.
    m_changed.wait(lock, [this] { return m_release_requests > 0; });
  }
  int release_requests() {
    std::lock_guard lock(m_mutex);
    return m_release_requests;
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::uint16_t m_status = 204;
  std::string m_manifest;
  std::string m_release;
  bool m_hold = false;
  int m_release_requests = 0;
  std::vector<std::string> m_targets;
  // Declared last and so destroyed first, before the mutex, the condition variable and the replies
  // that its handler uses through `this`.
  std::unique_ptr<testing::LoopbackServer> m_server;
};

// Stands in for the page's resource table. It shares ownership of each release with whoever called
// find(), so closing a number drops the table's share and the release dies with its last holder.
class Table final : public ReleaseTable {
public:
  std::uint32_t hold(std::shared_ptr<PendingRelease> release) override {
    std::lock_guard lock(m_mutex);
    // The number is raised before use, so the first release gets 1 and a closed number is not
    // handed out again. Zero stays free for checked_rid() to return when a check failed.
    m_releases[++m_last] = std::move(release);
    return m_last;
  }
  std::shared_ptr<PendingRelease> find(std::uint64_t rid) override {
    std::lock_guard lock(m_mutex);
    auto it = m_releases.find(rid);
    return it == m_releases.end() ? nullptr : it->second;
  }
  void close(std::uint64_t rid) {
    std::lock_guard lock(m_mutex);
    m_releases.erase(rid);
  }

private:
  std::mutex m_mutex;
  std::map<std::uint64_t, std::shared_ptr<PendingRelease>> m_releases;
  std::uint32_t m_last = 0;
};

// Counts what reaches the installer, then installs for real, or throws when told to.
class WatchedInstaller final : public Installer {
public:
  Result<void> install(StagedRelease&& staged) override {
    // Counted before the throw, so a call that ends in an exception still shows in `calls`.
    ++calls;
    // exchange(false) disarms the flag as it reads it: one armed throw breaks one install, and the
    // next goes through to FileInstaller.
    if (throw_next.exchange(false)) throw std::runtime_error("the installer broke");
    return FileInstaller().install(std::move(staged));
  }
  std::atomic<int> calls{0};
  std::atomic<bool> throw_next{false};
};

// One reply of the component. The defaults, a failure with a null value, are also what call()
// returns when no answer arrives in time.
struct Answer {
  bool ok = false;
  nlohmann::json value;
};

// Builds one component per test around a temporary folder, the loopback host and a fresh key.
// Commands may answer from threads started through `spawn`, so the state those threads touch is
// atomic or guarded by a mutex, and TearDown joins them before the members are destroyed.
class Updater : public ::testing::Test {
protected:
  void SetUp() override {
    target = dir.path() / "lodera";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the mode is set. The mode matters: one test checks that an install keeps 0755.
    std::ofstream(target, std::ios::binary) << "the running program";
    ::chmod(target.c_str(), 0755);
    component = make_component(signer.public_key_base64());
  }
  void TearDown() override {
    // A test that stopped at a failed assertion may have left the release held. Its download
    // thread would then wait for good, and the joins below with it.
    host.hold(false);
    std::lock_guard lock(m_tasks_mutex);
    for (auto& task : m_tasks) task.join();
  }

  // Reads `target` at the time of the call, so a test that wants another place must set `target`
  // first and then make a new component.
  std::unique_ptr<UpdaterComponent> make_component(const std::string& pubkey) {
    UpdaterSettings settings;
    settings.endpoints = {host.url("/latest.json")};
    settings.key = parse_public_key(pubkey).value();
    // The running version is 0.2.0, which is what makes the 0.3.0 offered by
    // ReleaseHost::release() an update.
    settings.current = appconfig::parse_semver("0.2.0").value();
    settings.build = RunningBuild{ProgramKind::Plain, target};
    UpdaterServices services;
    services.releases = &table;
    // Each task gets a thread of its own, kept in m_tasks because destroying a std::thread that
    // was not joined ends the process.
    services.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(m_tasks_mutex);
      m_tasks.emplace_back(std::move(task));
    };
    services.open_channel = [this](std::uint64_t id) -> ChannelSend {
      return [this, id](std::string message) {
        // The text is tested first, so a Started message leaves the flag armed and the first
        // Progress message uses it up. The throw comes before the message is recorded.
        if (message.find("Progress") != std::string::npos && progress_throws.exchange(false)) throw std::bad_alloc();
        std::lock_guard lock(m_channel_mutex);
        channels[id].push_back(nlohmann::json::parse(message));
      };
    };
    // The pointer is shared, so the test can go on reading `calls` and arming `throw_next` while
    // the component uses the same installer.
    services.installer = installer;
    return std::make_unique<UpdaterComponent>(std::move(settings), std::move(services));
  }

  // Sends a command and answers a future of its answer.
  std::future<Answer> send(std::string_view command, const nlohmann::json& args) {
    // A std::promise can only be moved. Holding it in a shared_ptr lets the callback be copied and
    // keeps the promise alive for a late answer, even after the caller stopped waiting.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    bool known = component->run(command, args.dump(), [promise](bool ok, std::string text) {
      // Both successes and failures arrive as JSON text, so a failure's message parses to a JSON
      // string. A second answer to the same command would make set_value throw.
      promise->set_value(Answer{ok, nlohmann::json::parse(text)});
    });
    EXPECT_TRUE(known) << command;
    return future;
  }
  Answer call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    auto future = send(command, args);
    // The limit turns a lost answer into a test failure instead of a hang. A future taken from a
    // promise does not block when destroyed, so returning early is possible.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      return {};
    }
    return future.get();
  }
  // A check that must find the release: its rid.
  std::uint64_t checked_rid() {
    Answer found = call("check");
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. The next line therefore has to cope with a failed check by giving 0.
    EXPECT_TRUE(found.ok && found.value.is_object()) << found.value;
    return found.value.is_object() ? found.value.value("rid", 0u) : 0u;
  }
  std::vector<nlohmann::json> events(std::uint64_t channel) {
    std::lock_guard lock(m_channel_mutex);
    // Returns a copy made under the lock, since a download may still be adding events. A channel
    // that received nothing gives an empty list.
    return channels[channel];
  }
  std::vector<std::string> files_in_folder() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string program() { return testing::read_file(target); }

  // Declared before the host, the table and the component, so the folder outlives them when the
  // fixture is destroyed.
  testing::TempDir dir;
  std::filesystem::path target;
  ReleaseHost host;
  ReleaseSigner signer;
  Table table;
  // Kept across make_component() calls, so the count covers the whole test and not one component.
  std::shared_ptr<WatchedInstaller> installer = std::make_shared<WatchedInstaller>();
  std::unique_ptr<UpdaterComponent> component;
  std::map<std::uint64_t, std::vector<nlohmann::json>> channels;
  // The next Progress message throws, as an allocation failing mid-download would.
  std::atomic<bool> progress_throws{false};

private:
  std::mutex m_channel_mutex;
  std::mutex m_tasks_mutex;
  std::vector<std::thread> m_tasks;
};

TEST_F(Updater, CheckAnswersNullAHandleOrAFailureAsTheManifestSays) {
  const std::string url = host.url("/lodera-0.3.0");
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    std::string outcome; // "null", "handle" or "failure"
  };
  // A handle needs a version above 0.2.0 together with an address and a signature. By semantic
  // versioning 0.2.0-rc.1 ranks below 0.2.0, so it answers null like 0.1.9. The signature "s" is
  // enough for a handle, because check does not verify it.
  const std::vector<Case> cases{
      {"204", 204, "", "null"},
      {"500", 500, "", "failure"},
      {"404", 404, "", "failure"},
      {"a member for this computer", 200,
       R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":"s"}}})", "handle"},
      {"no member for this computer", 200,
       R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":")" + url + R"(","signature":"s"}}})", "failure"},
      {"a member without an address", 200, R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "failure"},
      {"a member without a signature", 200,
       R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" + url + R"("}}})", "failure"},
      {"the top-level form", 200, R"({"version":"0.3.0","url":")" + url + R"(","signature":"s"})", "handle"},
      {"the same version", 200, R"({"version":"0.2.0","url":")" + url + R"(","signature":"s"})", "null"},
      {"an older version", 200, R"({"version":"0.1.9","url":")" + url + R"(","signature":"s"})", "null"},
      {"a pre-release of the running version", 200,
       R"({"version":"0.2.0-rc.1","url":")" + url + R"(","signature":"s"})", "null"},
      {"broken JSON", 200, R"({"version":"0.3.0",)", "failure"},
      {"a version with a leading v", 200, R"({"version":"v0.3.0","url":")" + url + R"(","signature":"s"})", "failure"},
      {"a version of two numbers", 200, R"({"version":"0.3","url":")" + url + R"(","signature":"s"})", "failure"},
      {"a release address in plain http to another host", 200,
       R"({"version":"0.3.0","url":"http://downloads.example/x","signature":"s"})", "failure"},
  };
  for (const Case& c : cases) {
    // The same component serves all the cases. Only the manifest changes, so each check has to
    // fetch it anew.
    host.manifest(c.status, c.body);
    Answer answer = call("check");
    // Null counts only when the command succeeded: "no update" is a success with a null value, and
    // a manifest that cannot be used is a failure.
    std::string outcome = !answer.ok ? "failure" : answer.value.is_null() ? "null" : "handle";
    EXPECT_EQ(outcome, c.outcome) << c.name << ": " << answer.value;
    if (!answer.ok) EXPECT_TRUE(answer.value.is_string()) << c.name << ": a failure is a text";
  }
}

TEST_F(Updater, TheHandleNamesTheReleaseByNumberOnly) {
  // The manifest's `notes` and `pub_date` come back under the names `body` and `date`, while
  // `rawJson` keeps the manifest's own names.
  host.manifest(200, R"({"version":"0.3.0","notes":"Corrections","pub_date":"2026-12-01T10:00:00Z",
                        "url":")" +
                         host.url("/lodera-0.3.0") + R"(","signature":"s"})");
  Answer found = call("check");
  ASSERT_TRUE(found.ok) << found.value;
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical whatever order
  // the component adds them in.
  for (const auto& [key, value] : found.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "currentVersion", "date", "rawJson", "rid", "version"}));
  EXPECT_EQ(found.value["version"], "0.3.0");
  EXPECT_EQ(found.value["currentVersion"], "0.2.0");
  EXPECT_EQ(found.value["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(found.value["body"], "Corrections");
  EXPECT_EQ(found.value["rawJson"]["notes"], "Corrections");
  // The rid leads back to the held release, which carries the address. Later commands send this
  // number and no address.
  auto held = table.find(found.value["rid"].get<std::uint64_t>());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->release.url, host.url("/lodera-0.3.0"));
  // Each check holds a release of its own.
  EXPECT_NE(call("check").value["rid"], found.value["rid"]);
}

TEST_F(Updater, OnlyAVerifiedReleaseReachesTheInstaller) {
  const std::string content = testing::program_image(testing::ProgramImage::LinuxX86_64, std::string(150'000, 'N'));
  std::string changed = content;
  // The length stays the same and one byte differs, so a size comparison could not catch the
  // change.
  changed[70'000] = 'n';
  // A second key pair. The component knows the public key of `signer` alone, so a correct
  // signature from this one must still be refused.
  ReleaseSigner other;
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    bool installed;
  };
  // The refusals come first and start from the original program. The last case adds "!" so that
  // its bytes differ from what the case before installed; otherwise an install that did nothing
  // would pass.
  const std::vector<Case> cases{
      {"a changed byte", changed, signer.sign(content), false},
      {"another key", content, other.sign(content), false},
      {"a changed trusted comment", content, signer.sign_then_alter_comment(content, "timestamp:1800000000"), false},
      {"malformed base64", content, "@@not base64@@", false},
      {"a valid prehashed signature", content, signer.sign(content), true},
      {"a valid legacy signature", content + "!", signer.sign(content + "!", ReleaseSigner::Algorithm::Legacy), true},
  };
  for (const Case& c : cases) {
    // Read again in each round, because a successful case replaces the program. The call count
    // only grows, so it is compared as a difference.
    const std::string before = program();
    const int calls_before = installer->calls;
    host.release(c.served, c.signature);
    // The rid also serves as the channel number. Each check gives a new one, so the events read
    // below belong to this case alone.
    const std::uint64_t rid = checked_rid();
    Answer done = call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:" + std::to_string(rid)}});
    EXPECT_EQ(done.ok, c.installed) << c.name << ": " << done.value;
    EXPECT_EQ(installer->calls - calls_before, c.installed ? 1 : 0) << c.name;
    EXPECT_EQ(program(), c.installed ? c.served : before) << c.name;
    EXPECT_EQ(files_in_folder(), std::vector<std::string>{"lodera"}) << c.name << ": no temporary file is left";
    // The download completes, and says so, before the signature is checked.
    auto sent = events(rid);
    // An ASSERT, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent.back(), nlohmann::json({{"event", "Finished"}})) << c.name;
  }
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions. The file is a replacement by
  // now, so this shows that the mode set in SetUp was carried over.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(Updater, EventsComeInOrderAndAddUpToTheAnnouncedLength) {
  const std::string content = testing::program_image(testing::ProgramImage::LinuxX86_64, std::string(300'000, 'E'));
  host.release(content, signer.sign(content));
  const std::uint64_t rid = checked_rid();
  Answer done = call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:77"}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_TRUE(done.value.is_null());
  auto sent = events(77);
  // The least possible is Started, one Progress and Finished. How many Progress events come
  // depends on how the body is split, so no exact number is expected.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), nlohmann::json({{"event", "Started"}, {"data", {{"contentLength", content.size()}}}}));
  EXPECT_EQ(sent.back(), nlohmann::json({{"event", "Finished"}}));
  std::uint64_t received = 0;
  // Skips the first and last events: with five events, i runs over 1, 2 and 3. Writing i + 1 <
  // size avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    ASSERT_EQ(sent[i]["event"], "Progress") << i;
    // chunkLength is the size of one piece and not a running total, so the pieces must be summed
    // to reach contentLength.
    received += sent[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, content.size());
  EXPECT_EQ(program(), content);
}

TEST_F(Updater, ASecondInstallWhileOneRunsIsRefused) {
  const std::string content = testing::program_image(testing::ProgramImage::LinuxX86_64, std::string(10'000, 'S'));
  host.release(content, signer.sign(content));
  const std::uint64_t rid = checked_rid();
  // Set after the check and before the download. The hold affects the release path only, so the
  // manifest is still served.
  host.hold(true);
  auto first = send("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
  // Makes sure the first command is already downloading. Without this wait, one of the commands
  // below might start first and the wrong one would be refused.
  host.wait_for_release_request();
  for (std::string_view command : {"download_and_install", "download"}) {
    // call() waits for the answer while the first download is still held, so a command that queued
    // behind it would time out here instead of being refused.
    Answer second = call(command, {{"rid", rid}, {"onEvent", "__CHANNEL__:2"}});
    EXPECT_FALSE(second.ok) << command;
    EXPECT_EQ(second.value, UpdaterComponent::kBusyText) << command;
  }
  EXPECT_FALSE(call("install", {{"rid", rid}}).ok);
  // From here the first download can finish. It must succeed despite the refusals, and the count
  // of one shows that the refused commands did not reach the host.
  host.hold(false);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Answer done = first.get();
  EXPECT_TRUE(done.ok) << done.value;
  EXPECT_EQ(host.release_requests(), 1);
  EXPECT_TRUE(events(2).empty());
  // Once it is over, the next is taken.
  Answer again = call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:3"}});
  EXPECT_TRUE(again.ok) << again.value;
}

TEST_F(Updater, AnInstallEndedByAnExceptionRemovesItsFileAndLeavesTheNextOneFree) {
  struct Case {
    std::string name;
    std::function<void()> arm;
    std::string answer;
  };
  // The two cases break at different points: the first once the release is downloaded and
  // verified, the second while its body is still arriving. Both flags clear themselves when they
  // fire.
  const std::vector<Case> cases{
      {"the installer throws", [this] { installer->throw_next = true; }, "mise à jour : the installer broke"},
      {"memory runs out halfway through the download", [this] { progress_throws = true; },
       "mise à jour : mémoire insuffisante"},
  };
  for (const Case& c : cases) {
    const std::string content = testing::program_image(testing::ProgramImage::LinuxX86_64, std::string(200'000, 'X'));
    // The case name is appended and signed with the content, so each case installs different bytes
    // and the comparison at the end cannot pass on the previous case's program.
    host.release(content + c.name, signer.sign(content + c.name));
    const std::uint64_t rid = checked_rid();
    const std::string before = program();
    // Armed after the check, right before the install that is meant to break.
    c.arm();
    Answer broken = call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
    EXPECT_FALSE(broken.ok) << c.name;
    EXPECT_EQ(broken.value, c.answer) << c.name;
    EXPECT_EQ(program(), before) << c.name;
    EXPECT_EQ(files_in_folder(), std::vector<std::string>{"lodera"}) << c.name << ": the file went with the exception";
    // Uses the same rid with no new check: the failure must leave the release usable and must not
    // leave the component marked as busy.
    Answer next = call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:2"}});
    EXPECT_TRUE(next.ok) << c.name << ": " << next.value;
    EXPECT_EQ(program(), content + c.name) << c.name;
  }
}

TEST_F(Updater, DownloadLeavesTheProgramUntilInstallAndClosingDropsTheFile) {
  const std::string content = testing::program_image(testing::ProgramImage::LinuxX86_64, "the next release");
  host.release(content, signer.sign(content));
  const std::uint64_t rid = checked_rid();

  // The release is known to the table but has no file yet, so install has nothing to put in place
  // and must answer a failure.
  Answer nothing_yet = call("install", {{"rid", rid}});
  EXPECT_FALSE(nothing_yet.ok) << "nothing downloaded yet";

  // Verifies and keeps the file without touching the program. The held release owns that file
  // until install takes it or the release is closed.
  ASSERT_TRUE(call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:5"}}).ok);
  EXPECT_EQ(program(), "the running program");
  EXPECT_EQ(files_in_folder().size(), 2u) << "the verified file waits beside the program";
  Answer installed = call("install", {{"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(program(), content);
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{"lodera"});

  // A new check, so the second half works on a release of its own that has not been installed.
  const std::uint64_t next = checked_rid();
  ASSERT_TRUE(call("download", {{"rid", next}, {"onEvent", "__CHANNEL__:6"}}).ok);
  EXPECT_EQ(files_in_folder().size(), 2u);
  // Closing drops the table's share of the release. The download has answered by then, and the
  // waiting file is expected to go along with the release.
  table.close(next);
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{"lodera"}) << "a closed release takes its file with it";
}

TEST_F(Updater, ArgumentsFromThePageAreReadBeforeAnythingRuns) {
  host.release("x", signer.sign("x"));
  // A real rid, so that in the cases about `onEvent` the channel is the one thing wrong.
  const std::uint64_t rid = checked_rid();
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string refusal;
  };
  // A channel is written as "__CHANNEL__:" followed by a number, and a rid must be a JSON number,
  // so "1" in quotes is refused. One check was made in this test, so rid + 100 names no release
  // and gives a different refusal from a malformed argument.
  const std::vector<Case> cases{
      {"download_and_install",
       {{"onEvent", "__CHANNEL__:1"}},
       "invalid args `rid` for command `download_and_install`: command download_and_install missing required key rid"},
      {"download_and_install",
       {{"rid", rid}},
       "invalid args `onEvent` for command `download_and_install`: command download_and_install missing required key "
       "onEvent"},
      {"download",
       {{"rid", rid}, {"onEvent", "__CHANNEL__:x1"}},
       "invalid args `onEvent` for command `download`: expected a channel"},
      {"download", {{"rid", rid}, {"onEvent", 4}}, "invalid args `onEvent` for command `download`: expected a channel"},
      {"install", {{"rid", "1"}}, "invalid args `rid` for command `install`: expected a resource id"},
      {"download_and_install", {{"rid", rid + 100}, {"onEvent", "__CHANNEL__:1"}}, "resource not found"},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.value, c.refusal) << c.args;
  }
  EXPECT_EQ(host.release_requests(), 0);
  // run() returns false for a command that is not the component's own, which is how the caller can
  // tell it from a known command that failed.
  EXPECT_FALSE(component->run("exit", "{}", [](bool, std::string) {}));
}

TEST_F(Updater, APlaceThatCannotBeWrittenFailsBeforeTheDownload) {
  // A regular file where a folder is needed: nothing can be created beneath it, whatever rights
  // the user running the test has.
  const std::filesystem::path blocked = dir.path() / "not-a-folder";
  std::ofstream(blocked) << "x";
  // Changed before make_component(), which copies the path into the settings. The component from
  // SetUp would keep the old one.
  target = blocked / "lodera";
  component = make_component(signer.public_key_base64());
  host.release("x", signer.sign("x"));
  const std::uint64_t rid = checked_rid();
  Answer done = call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
  EXPECT_FALSE(done.ok);
  // With no request made, the failure came from examining the place and not from the signature or
  // the download.
  EXPECT_EQ(host.release_requests(), 0);
  EXPECT_EQ(installer->calls, 0);
}

TEST(UpdaterSettingsTest, ReadFromTheBuiltConfiguration) {
  auto context = appconfig::build_app_context(appconfig::embedded_asset_table());
  ASSERT_TRUE(context) << context.error().message();
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  auto settings = updater_settings(*context, "/opt/lodera/lodera");
  ASSERT_TRUE(settings) << settings.error();
  // Comparing with a list of one element also requires the configuration to name exactly one
  // endpoint.
  EXPECT_EQ(settings->endpoints, std::vector<std::string>{context->config.plugins["updater"]["endpoints"][0]});
  EXPECT_TRUE(is_update_address(settings->endpoints.front()));
  EXPECT_EQ(settings->current.to_string(), "0.2.0");
  EXPECT_EQ(settings->build.kind, ProgramKind::Plain);
  EXPECT_EQ(settings->build.program, "/opt/lodera/lodera");

  // The AppImage runtime's variables, from the environment: they count only for an
  // executable inside the mount (every child of an AppImage inherits them).
  ::setenv("APPIMAGE", "/home/marie/Lodera.AppImage", 1);
  ::setenv("APPDIR", "/tmp/.mount_x", 1);
  // Both results are computed while the variables are set and checked after they are cleared, so a
  // failed assertion does not leave them in the environment for later tests.
  auto image = updater_settings(*context, "/tmp/.mount_x/usr/bin/lodera");
  auto inherited = updater_settings(*context, "/opt/lodera/lodera");
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  ASSERT_TRUE(image && inherited);
  EXPECT_EQ(image->build.kind, ProgramKind::AppImage);
  // For an AppImage the program to replace is the image file named by APPIMAGE, not the executable
  // inside the mount.
  EXPECT_EQ(image->build.program, "/home/marie/Lodera.AppImage");
  EXPECT_EQ(inherited->build.kind, ProgramKind::Plain);
  // The same variables are set here, but the executable lies outside APPDIR, so it is treated as a
  // plain program and its own path is kept.
  EXPECT_EQ(inherited->build.program, "/opt/lodera/lodera");

  // Replaces the key with text that updater_settings() refuses, to see what becomes of the error.
  context->config.plugins["updater"]["pubkey"] = "bm90IGEga2V5";
  auto refused = updater_settings(*context, "/opt/lodera/lodera");
  ASSERT_FALSE(refused);
  // Built from the failed settings and with empty services, so the component has to answer from
  // the stored error without spawning a task or opening a channel.
  UpdaterComponent component(refused, UpdaterServices{});
  // Stays empty if the callback does not run. It is read right after run() returns, so the answer
  // must come during the call itself.
  std::optional<std::string> answer;
  // The command is still recognised, so run() returns true and the failure goes through the
  // callback.
  EXPECT_TRUE(component.run("check", "{}", [&](bool ok, std::string text) {
    EXPECT_FALSE(ok);
    answer = text;
  }));
  // The answer is JSON text, hence the quote at its start. Only the beginning is compared, leaving
  // the rest of the message free.
  EXPECT_TRUE(answer && answer->starts_with("\"mise à jour : clé de mise à jour illisible")) << answer.value_or("");
}

} // namespace
} // namespace lodera::update
