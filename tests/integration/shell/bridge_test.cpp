// The bridge object on its own, without a page: how it routes, refuses and answers.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "appconfig/context.hpp"
#include "files.hpp"
#include "headless_app.hpp"
#include "qt_wait.hpp"
#include "release_signer.hpp"
#include "scripted_dialogs.hpp"
#include "scripted_http.hpp"
#include "shell/bridge.hpp"
#include "temp_dir.hpp"

namespace lodera::shell {
namespace {

using testing::HeadlessApp;
using testing::ScriptedDialogs;
using testing::TempDir;
using testing::wait_until;

// Turns text into the quoted, escaped JSON string that an answer carries, so that abc becomes
// "abc" with its quotes. Expected texts built from paths or keys go through here before they are
// compared with the raw answer.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// One answer as the `answered` signal carried it: the call's id, whether it succeeded, and the
// JSON text of the result or error. A string result therefore still has its quotes in `text`, and
// null is the four letters null.
struct Answer {
  double id;
  bool ok;
  std::string text;
};

// Builds the context from the embedded assets, so the tests run against the configuration and
// access rules the program carries. The value is moved out because the fixture keeps its own copy
// and some tests rewrite the updater settings in it.
appconfig::Context real_context() {
  auto context = appconfig::build_app_context(appconfig::embedded_asset_table());
  EXPECT_TRUE(context) << context.error().message();
  return std::move(*context);
}

// The bridge over the real access rules and the real components, with a scripted dialog
// and a stand-in dispatcher; the caller's window and origin are the fixture's to set.
struct BridgeFixture : ::testing::Test {
  // Order matters from here down. Members are built top to bottom and destroyed in reverse, and
  // the components and the bridge hold pointers to, or lambdas reading, the members above them.
  // The bridge stays last so that it goes first.
  TempDir dir;
  HeadlessApp app{dir.path()};
  appconfig::Context context = real_context();
  ScriptedDialogs dialogs;
  ResourceTable resources;
  // Counts the restarts asked for. The callback given to the components reports success without
  // ending the process, so a test can carry on after a restart.
  int restarts = 0;
  ShellComponents components{ComponentServices{&app, &context, &dialogs, &resources, [this] {
                                                 ++restarts;
                                                 return std::expected<void, std::string>();
                                               }}};
  std::vector<std::string> dispatched;
  // Filled by the dispatcher for the command `slow`. The test decides when the answer comes by
  // calling the responder itself, then resets it.
  std::optional<commands::Responder> held; // a call whose body has not answered yet
  // The access lambda reads `origin` and `window` afresh at each call, so a test changes who is
  // calling by assigning to them between two calls, without building a new bridge.
  appconfig::CallOrigin origin{true, ""};
  std::string window = "main";
  std::unique_ptr<Bridge> bridge = std::make_unique<Bridge>(
      app,
      [this](AppHandle&, std::string_view cmd, std::string_view, commands::Responder respond) {
        // Recorded before the answer is given, so `dispatched` also shows calls still waiting. The
        // view is copied into a string because the list outlives the call.
        dispatched.emplace_back(cmd);
        if (cmd == "slow")
          held = std::move(respond);
        else
          respond(commands::Outcome::Resolved, "null");
      },
      [this](std::string_view key) { return context.access.resolve(key, window, window, origin); },
      [this](std::string_view key, std::string_view args, const std::vector<appconfig::PermissionGrant>&,
             const ShellReply& reply) { return components.run(key, args, reply); });

  // Calls, runs `meanwhile` (the user at the dialog), and waits for the one answer.
  Answer call(const std::string& command, const std::string& args, double id,
              const std::function<void()>& meanwhile = {}) {
    // The spy must exist before `invoke`, since a command may answer before `invoke` returns and
    // that signal would otherwise go uncounted.
    QSignalSpy spy(bridge.get(), &Bridge::answered);
    bridge->invoke(QString::fromStdString(command), QString::fromStdString(args), id);
    // Runs after `invoke` has returned and before the wait begins. A dialog opened by the call is
    // already waiting at this point, so the callback can answer it.
    if (meanwhile) meanwhile();
    EXPECT_TRUE(wait_until([&] { return spy.count() > 0; }, std::chrono::seconds(5))) << command;
    // After a timeout there is no signal to take. The placeholder is not valid JSON, so it equals
    // no expected answer and the test fails at its own comparison instead of reading an empty
    // list.
    if (spy.isEmpty()) return {id, false, "<none>"};
    auto args_of = spy.takeFirst();
    return {args_of.at(0).toDouble(), args_of.at(1).toBool(), args_of.at(2).toString().toStdString()};
  }
};

// Follows one listener through its life: registration answers an event id, delivery goes to the
// handler number the page gave, and removal uses the event id. The two numbers are distinct:
// handler 9 is what the signal carries, while the id travels inside the message.
TEST_F(BridgeFixture, ListenersRegisteredThroughTheShellCommandReceiveEvents) {
  Answer listened = call("plugin:event|listen", R"({"event":"sync:progress","target":{"kind":"Any"},"handler":9})", 1);
  ASSERT_TRUE(listened.ok) << listened.text;
  // The answer is a bare JSON number without quotes, so it can be read directly as an integer.
  std::uint64_t event_id = std::stoull(listened.text);

  QSignalSpy delivered(bridge.get(), &Bridge::eventDelivered);
  bridge->deliver_event("sync:progress", R"({"name":"a.pdf","direction":"up","done":1,"total":null})");
  bridge->deliver_event("sync:status", R"({"phase":"idle"})");
  ASSERT_TRUE(wait_until([&] { return delivered.count() >= 1; }, std::chrono::seconds(5)));
  // The wait ends at the first delivery. One more turn of the event loop gives a wrongly delivered
  // `sync:status` the chance to arrive before the count is checked.
  QCoreApplication::processEvents();
  ASSERT_EQ(delivered.count(), 1) << "only the event listened to";
  EXPECT_EQ(delivered.at(0).at(0).toDouble(), 9.0);
  // The ordered JSON type keeps keys as they were written, so the comparison below also fixes
  // their order: event, id, payload. In the format string doubled braces stand for literal ones,
  // and the single pair takes the event id.
  auto message = nlohmann::ordered_json::parse(delivered.at(0).at(1).toString().toStdString());
  EXPECT_EQ(message.dump(), fmt::format(R"({{"event":"sync:progress","id":{},"payload":{{"name":"a.pdf",)"
                                        R"("direction":"up","done":1,"total":null}}}})",
                                        event_id));

  Answer unlistened =
      call("plugin:event|unlisten", fmt::format(R"({{"event":"sync:progress","eventId":{}}})", event_id), 2);
  EXPECT_TRUE(unlistened.ok);
  EXPECT_EQ(unlistened.text, "null");
  EXPECT_TRUE(bridge->listeners().listeners_of("sync:progress").empty());
}

TEST_F(BridgeFixture, MalformedListenCallsAreRefusedWithText) {
  // The cases cover arguments that are not a map, text that is not JSON, an absent event, names
  // that are empty or contain a space, handlers that are negative or quoted, and an unlisten
  // without its event id.
  const std::pair<const char*, const char*> cases[] = {
      {"plugin:event|listen", "[]"},
      {"plugin:event|listen", "not json"},
      {"plugin:event|listen", R"({"handler":1})"},
      {"plugin:event|listen", R"({"event":"sync status","handler":1})"},
      {"plugin:event|listen", R"({"event":"","handler":1})"},
      {"plugin:event|listen", R"({"event":"sync:status","handler":-1})"},
      {"plugin:event|listen", R"({"event":"sync:status","handler":"1"})"},
      {"plugin:event|unlisten", R"({"event":"sync:status"})"},
  };
  double id = 10;
  for (auto [command, args] : cases) {
    Answer a = call(command, args, ++id);
    EXPECT_FALSE(a.ok) << command << " " << args;
    // The refusal must itself parse as a JSON string, because the page receives it as JSON just
    // like a result. The wording is left open here.
    EXPECT_TRUE(nlohmann::json::parse(a.text).is_string()) << a.text;
  }
  // Two refused cases name the valid event `sync:status` with a bad handler. A listener registered
  // before its handler was checked would show up here.
  EXPECT_TRUE(bridge->listeners().listeners_of("sync:status").empty());
  EXPECT_TRUE(dispatched.empty()) << "shell commands never reach the program's dispatcher";
}

// Goes through four situations in turn: keys granted to our page, keys not granted, another
// window, and a foreign origin. The counts of dialogs, restarts and dispatched commands carry over
// from one part to the next, so the later checks rely on the earlier calls.
TEST_F(BridgeFixture, TheAccessCheckDecidesEveryCall) {
  const std::string home = (dir.path() / "home").string();
  struct Allowed {
    std::string key;
    std::string args;
    std::string answer; // "ok:<json>" or "err:<json>"
  };
  // What the page uses, each answered by its component ("~": any answer but a refusal;
  // the check fails here, as no update server listens).
  context.config.plugins["updater"]["endpoints"] = {"http://127.0.0.1:9/latest.json"};
  // The order of the first two entries matters. The fixture is new, so the first listen is
  // numbered 1, and the unlisten after it names that number.
  const std::vector<Allowed> allowed{
      {"plugin:event|listen", R"({"event":"sync:status","target":{"kind":"Any"},"handler":3})", "ok:1"},
      {"plugin:event|unlisten", R"({"event":"sync:status","eventId":1})", "ok:null"},
      {"plugin:path|resolve_directory", R"({"directory":21})", "ok:" + json_string(home)},
      {"plugin:app|version", "{}", "ok:\"0.2.0\""},
      {"plugin:app|shell_version", "{}", std::string("ok:\"") + qVersion() + "\""},
      {"plugin:updater|check", "{}", "~"},
      {"plugin:updater|download", "{}",
       "err:\"invalid args `rid` for command `download`: command download missing required key rid\""},
      {"plugin:updater|install", R"({"rid":1})", "err:\"resource not found\""},
      {"plugin:updater|download_and_install", R"({"rid":1})",
       "err:\"invalid args `onEvent` for command `download_and_install`: command download_and_install missing "
       "required key onEvent\""},
      {"plugin:resources|close", R"({"rid":7})", "err:\"resource not found\""},
      // Granted, and no component: told apart from a refusal.
      {"plugin:window|title", "{}", "err:\"Command plugin:window|title not found\""},
  };
  double id = 0;
  for (const Allowed& c : allowed) {
    // The outcome and the text are compared as one string, so "ok:null" and "err:null" would
    // differ. An error with the right wording but the wrong outcome still fails.
    Answer a = call(c.key, c.args, ++id);
    if (c.answer == "~")
      EXPECT_NE(a.text, json_string("Command " + c.key + " not allowed by ACL")) << c.key;
    else
      EXPECT_EQ((a.ok ? "ok:" : "err:") + a.text, c.answer) << c.key;
  }
  // The key with two records answers like any other.
  Answer opened = call("plugin:dialog|open", R"({"options":{"directory":true}})", ++id,
                       [&] { EXPECT_TRUE(dialogs.answer(std::vector<std::string>{"/srv/coffre"})); });
  EXPECT_EQ(opened.text, "\"/srv/coffre\"");
  // Restart answers nothing: the page goes with the process.
  bridge->invoke("plugin:process|restart", "{}", ++id);
  // Checked straight after `invoke`, with no turn of the event loop between, so the restart has to
  // run inside the call. `call` cannot be used here because it waits for an answer.
  EXPECT_EQ(restarts, 1);

  // Besides ungranted commands, the list holds near misses of the granted `plugin:dialog|open`:
  // one letter more, an empty command, a trailing space and a capital letter. The key must match
  // exactly, so a prefix or case-blind comparison would fail here.
  const std::vector<std::string> refused{
      "plugin:window|set_title", "plugin:window|close",   "plugin:webview|create_webview_window",
      "plugin:process|exit",     "plugin:dialog|confirm", "plugin:autostart|enable",
      "plugin:app|app_hide",     "plugin:dialog|openx",   "plugin:dialog|",
      "plugin:dialog|open ",     "plugin:Dialog|open",    "plugin:nothing|here",
  };
  for (const std::string& key : refused) {
    Answer a = call(key, R"({"options":{}})", ++id);
    EXPECT_FALSE(a.ok) << key;
    EXPECT_EQ(a.text, json_string("Command " + key + " not allowed by ACL"));
  }
  // The one dialog is the folder dialog opened above. The refused calls pass an `options` map, so
  // a key let through by mistake would have had arguments to work with.
  EXPECT_EQ(dialogs.opened.size(), 1u) << "a refused call reaches no component";
  EXPECT_EQ(restarts, 1);

  // The program's own commands from our page go straight to the dispatcher.
  EXPECT_TRUE(call("get_session", "{}", ++id).ok);
  // The whole list is compared, not just its end, so this also shows that none of the shell
  // commands above reached the dispatcher.
  EXPECT_EQ(dispatched, std::vector<std::string>{"get_session"});

  // Another window gets no shell service.
  window = "other";
  // Both keys were answered for the main window earlier in this test, so the window name alone
  // makes the difference.
  for (const char* key : {"plugin:app|version", "plugin:event|listen"})
    EXPECT_EQ(call(key, "{}", ++id).text, json_string(std::string("Command ") + key + " not allowed by ACL"));

  // A page of any other origin reaches nothing, the program's commands included.
  window = "main";
  // The window is `main` again, so the refusals below come from the origin and not from the window
  // name.
  origin = {false, "http://127.0.0.1:8080/index.html"};
  for (const char* key : {"get_session", "sync_now", "plugin:app|version", "plugin:event|listen"})
    EXPECT_EQ(call(key, "{}", ++id).text, json_string(std::string("Command ") + key + " not allowed by ACL"));
  // Still the single `get_session` from our own page. The same command from the foreign origin got
  // the refusal text without being dispatched.
  EXPECT_EQ(dispatched.size(), 1u);
}

// Fixes the exact answers of the components, first through a table of single calls, then through
// the folder dialog and the resource table, which need steps in between.
TEST_F(BridgeFixture, TheComponentsAnswerTheirCommands) {
  const std::filesystem::path home = dir.path() / "home";
  struct Case {
    std::string key;
    std::string args;
    bool ok;
    std::string text;
  };
  // Some rules shown by the table: empty argument text is accepted by a command that needs none,
  // while a list in place of the map is an error. `Documents/../Papiers` comes back as `Papiers`
  // under home, resolved although neither folder is created by this test. A number sent as text is
  // refused and not converted.
  const std::vector<Case> cases{
      {"plugin:app|version", "", true, "\"0.2.0\""},
      {"plugin:app|name", "{}", true, "\"Lodera\""},
      {"plugin:app|identifier", "{}", true, "\"com.lodera.desktop\""},
      {"plugin:path|resolve_directory", R"({"directory":21,"path":"Documents/../Papiers"})", true,
       json_string((home / "Papiers").string())},
      {"plugin:path|resolve_directory", R"({"directory":7})", false, "\"unknown path\""},
      {"plugin:path|resolve_directory", R"({"directory":22})", false, "\"unknown path\""},
      {"plugin:path|resolve_directory", "{}", false,
       "\"invalid args `directory` for command `resolve_directory`: command resolve_directory missing required key "
       "directory\""},
      {"plugin:path|resolve_directory", R"({"directory":"21"})", false,
       "\"invalid args `directory` for command `resolve_directory`: expected a base directory number\""},
      {"plugin:path|resolve_directory", "[]", false, "\"JSON error: the arguments must be a map\""},
      {"plugin:dialog|open", "{}", false,
       "\"invalid args `options` for command `open`: command open missing required key options\""},
      {"plugin:dialog|open", R"({"options":{"directory":"yes"}})", false,
       "\"invalid args `options` for command `open`: `directory` must be true or false\""},
      {"plugin:resources|close", R"({"rid":-1})", false,
       "\"invalid args `rid` for command `close`: expected a resource id\""},
      {"plugin:webview|internal_toggle_devtools", "{}", true, "null"},
  };
  double id = 0;
  for (const Case& c : cases) {
    Answer a = call(c.key, c.args, ++id);
    EXPECT_EQ(a.ok, c.ok) << c.key << " " << c.args;
    EXPECT_EQ(a.text, c.text) << c.key << " " << c.args;
  }
  // The table includes two malformed dialog calls, so the options must be read in full before a
  // dialog is shown.
  EXPECT_TRUE(dialogs.opened.empty()) << "no dialog opens for refused options";

  // The folder dialog as the page opens it: options through, the path or null back.
  const std::string options =
      R"({"options":{"directory":true,"multiple":false,"title":"Choisissez le dossier du coffre","defaultPath":)" +
      json_string(home.string()) + "}}";
  Answer chosen = call("plugin:dialog|open", options, ++id, [&] {
    EXPECT_TRUE(dialogs.waiting()) << "the dialog is open while the call waits";
    dialogs.answer(std::vector<std::string>{"/home/marie/Coffre"});
  });
  EXPECT_EQ(chosen.text, "\"/home/marie/Coffre\"");
  ASSERT_EQ(dialogs.opened.size(), 1u);
  // The fields are directory, multiple, title and starting path. The values match the JSON sent
  // above, so this shows that each option arrives in its own field.
  EXPECT_EQ(dialogs.opened[0], (OpenDialogOptions{true, false, "Choisissez le dossier du coffre", home.string()}));
  // A cancelled dialog is a successful call whose result is null. The page tells it from a refusal
  // by the outcome, not by the text.
  Answer cancelled = call("plugin:dialog|open", options, ++id, [&] { dialogs.answer(std::nullopt); });
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
  // The shape of the result follows `multiple`: a list of paths when it is true, and a bare string
  // for the single choice above.
  Answer several = call("plugin:dialog|open", R"({"options":{"multiple":true}})", ++id, [&] {
    dialogs.answer(std::vector<std::string>{"/a.pdf", "/b.pdf"});
  });
  EXPECT_EQ(several.text, R"(["/a.pdf","/b.pdf"])");

  // A resource is closed once.
  const auto rid = resources.add(std::make_shared<int>(5));
  // The lookup checks the stored type as well as the number. It gives a null pointer for a
  // mismatch and leaves the resource in place, as the successful close on the next line shows.
  EXPECT_EQ(resources.get<std::string>(rid), nullptr) << "a number of another kind names nothing";
  EXPECT_EQ(call("plugin:resources|close", fmt::format(R"({{"rid":{}}})", rid), ++id).text, "null");
  EXPECT_EQ(call("plugin:resources|close", fmt::format(R"({{"rid":{}}})", rid), ++id).text, "\"resource not found\"");
  EXPECT_EQ(resources.size(), 0u);
}

// Emits three times to one listener: to everyone, to a window named `other`, and to `main`. Each
// call answers null whether or not a listener is reached, so the deliveries are what tell them
// apart.
TEST_F(BridgeFixture, ThePageMayEmitToItsOwnListeners) {
  Answer listened = call("plugin:event|listen", R"({"event":"sync:status","target":{"kind":"Any"},"handler":4})", 1);
  ASSERT_TRUE(listened.ok);
  QSignalSpy delivered(bridge.get(), &Bridge::eventDelivered);
  EXPECT_EQ(call("plugin:event|emit", R"({"event":"sync:status","payload":{"phase":"idle"}})", 2).text, "null");
  EXPECT_EQ(call("plugin:event|emit_to",
                 R"({"target":{"kind":"WebviewWindow","label":"other"},"event":"sync:status","payload":1})", 3)
                .text,
            "null");
  // Sent without a payload on purpose. The listener must still receive a message whose `payload`
  // key reads as null, which the last check confirms.
  EXPECT_EQ(
      call("plugin:event|emit_to", R"({"target":{"kind":"Window","label":"main"},"event":"sync:status"})", 4).text,
      "null");
  QCoreApplication::processEvents();
  ASSERT_EQ(delivered.count(), 2) << "the event to another window goes nowhere";
  EXPECT_EQ(nlohmann::json::parse(delivered.at(0).at(1).toString().toStdString())["payload"],
            nlohmann::json({{"phase", "idle"}}));
  EXPECT_TRUE(nlohmann::json::parse(delivered.at(1).at(1).toString().toStdString())["payload"].is_null());
}

// Call ids alone cannot tell two documents apart, because both count from 1. The held call and the
// fresh one share id 1 here, so a late answer that got through would be taken as the result of the
// wrong call.
TEST_F(BridgeFixture, AnAnswerOwedToAFormerDocumentIsDropped) {
  // This spy spans the whole test, while the one inside `call` ends with its call. It would
  // therefore catch a stale answer that arrives after the fresh one.
  QSignalSpy spy(bridge.get(), &Bridge::answered);
  bridge->invoke("slow", "{}", 1);
  ASSERT_TRUE(held);
  // The page reloads; its new document numbers its calls from 1 again.
  bridge->new_document();
  Answer fresh = call("get_session", "{}", 1);
  EXPECT_TRUE(fresh.ok);
  (*held)(commands::Outcome::Resolved, R"("stale")");
  held.reset();
  // The condition is never true, so this waits out the full 200 ms and leaves time for an answer
  // that was queued instead of dropped.
  wait_until([] { return false; }, std::chrono::milliseconds(200));
  // Compared by text because the id would prove nothing: both calls carry the number 1.
  for (const auto& args : spy) EXPECT_NE(args.at(2).toString(), QStringLiteral("\"stale\""));
}

// Works on the listener table directly, without the bridge. Two listeners of one event get
// different ids, removal needs the matching event name as well as the id, and `clear` empties the
// table.
TEST_F(BridgeFixture, ANewDocumentStartsWithoutListeners) {
  EventListeners listeners;
  auto a = listeners.listen("sync:status", 1);
  auto b = listeners.listen("sync:status", 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(listeners.listeners_of("sync:status").size(), 2u);
  EXPECT_FALSE(listeners.unlisten("sync:activity", a)) << "an id belongs to its event";
  listeners.clear();
  EXPECT_TRUE(listeners.listeners_of("sync:status").empty());
}

} // namespace
} // namespace lodera::shell

namespace lodera::shell {
namespace {

// The update component behind the bridge, against a loopback server and a key made here.
struct UpdaterFixture : ::testing::Test {
  TempDir dir;
  HeadlessApp app{dir.path()};
  appconfig::Context context = real_context();
  ScriptedDialogs dialogs;
  ResourceTable resources;
  testing::ReleaseSigner signer;
  std::filesystem::path program = dir.path() / "bin" / "lodera";
  // Guards `manifest` and `file` between the server's handler and `offer`. The handler keeps it
  // through the slow download too, so an `offer` made meanwhile waits until that reply is built.
  std::mutex lock;
  std::string manifest = ""; // empty: 204
  // The new release as the server sends it. Its size and bytes are what the install tests compare
  // with the events and the replaced program.
  std::string file = testing::program_image(testing::ProgramImage::LinuxX86_64, "nouvelle version");
  std::atomic<bool> slow_download{false};
  testing::ScriptedHttp server{[this](const testing::ScriptedHttp::Request& request) {
    std::lock_guard guard(lock);
    // One path answers with the manifest and any other path with the file, so the download address
    // in the manifest may have any name.
    if (request.target == "/latest.json") {
      if (manifest.empty()) return testing::ScriptedHttp::Reply::make(204, "No Content", {}, "");
      return testing::ScriptedHttp::Reply::make(200, "OK", {{"Content-Type", "application/json"}}, manifest);
    }
    if (slow_download) std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return testing::ScriptedHttp::Reply::make(200, "OK", {{"Content-Type", "application/octet-stream"}}, file);
  }};
  // Both are pointers because they can be built only in `SetUp`, after the server's address and
  // the signer's key have been put into the context.
  std::unique_ptr<ShellComponents> components;
  std::unique_ptr<Bridge> bridge;

  void SetUp() override {
    std::filesystem::create_directories(program.parent_path());
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the permissions are set and before an install looks at the file.
    std::ofstream(program, std::ios::binary) << "ancienne version";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    context.config.plugins["updater"]["endpoints"] = {server.base_url() + "/latest.json"};
    context.config.plugins["updater"]["pubkey"] = signer.public_key_base64();
    // The components need the bridge for its channels, and the bridge needs the components to run
    // commands. The lambda breaks the circle: it looks at `bridge` when a channel is asked for, by
    // which time the assignment below has been made.
    components = std::make_unique<ShellComponents>(
        ComponentServices{&app, &context, &dialogs, &resources, {}, program.string(), [this](std::uint64_t id) {
                            return bridge->channel(id);
                          }});
    bridge = std::make_unique<Bridge>(
        app, [](AppHandle&, std::string_view, std::string_view, commands::Responder) {},
        [this](std::string_view key) {
          return context.access.resolve(key, "main", "main", {true, ""});
        },
        [this](std::string_view key, std::string_view args, const std::vector<appconfig::PermissionGrant>&,
               const ShellReply& reply) { return components->run(key, args, reply); });
  }

  // Puts a release for this platform in the manifest that the next check reads. The signature is
  // passed separately from the file, so a test can offer one that belongs to other content.
  void offer(std::string_view version, std::string_view signature) {
    std::lock_guard guard(lock);
    manifest =
        nlohmann::json{
            {"version", version},
            {"platforms", {{"linux-x86_64", {{"url", server.base_url() + "/lodera-0.3.0"}, {"signature", signature}}}}}}
            .dump();
  }

  Answer call(const std::string& command, const std::string& args, double id) {
    QSignalSpy spy(bridge.get(), &Bridge::answered);
    bridge->invoke(QString::fromStdString(command), QString::fromStdString(args), id);
    EXPECT_TRUE(wait_until([&] { return spy.count() > 0; }, std::chrono::seconds(15))) << command;
    if (spy.isEmpty()) return {id, false, "<none>"};
    auto a = spy.takeFirst();
    return {a.at(0).toDouble(), a.at(1).toBool(), a.at(2).toString().toStdString()};
  }

  // Installs the release of the last check, answering the install's answer and the
  // channel's events in the order they were numbered.
  std::pair<Answer, std::vector<std::string>> install(std::uint64_t rid) {
    // Events may be emitted while the call is still being waited for, so this spy is set up before
    // the call starts.
    QSignalSpy delivered(bridge.get(), &Bridge::eventDelivered);
    Answer answer =
        call("plugin:updater|download_and_install", fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:9"}})", rid), 50);
    QCoreApplication::processEvents();
    // The map sorts by the channel's own index, so the order in which the signals arrived does not
    // matter.
    std::map<std::uint64_t, std::string> by_index;
    for (const auto& args : delivered) {
      EXPECT_EQ(args.at(0).toDouble(), 9.0);
      auto message = nlohmann::ordered_json::parse(args.at(1).toString().toStdString());
      by_index[message["index"].get<std::uint64_t>()] = message["message"].dump();
    }
    std::vector<std::string> events;
    for (auto& [index, text] : by_index) {
      // `events.size()` is the number of entries placed so far, hence the next index expected.
      // Indexes 0, 1, 2 pass; with 0 and 2 the second comparison is 2 against 1 and fails.
      EXPECT_EQ(index, events.size()) << "numbered from 0 without a gap";
      events.push_back(text);
    }
    return {answer, events};
  }
};

// Runs the whole path of an update: two checks that find nothing, one that finds 0.3.0, then the
// install. The check answers a resource number, and the install is given that number instead of an
// address or a version.
TEST_F(UpdaterFixture, ACheckNamesTheReleaseByNumberAndTheInstallReplacesTheProgram) {
  EXPECT_EQ(call("plugin:updater|check", "{}", 1).text, "null") << "204: nothing newer";
  // The same version as the running program, with a correct signature, so the version comparison
  // alone makes the check answer null.
  offer("0.2.0", signer.sign(file));
  EXPECT_EQ(call("plugin:updater|check", "{}", 2).text, "null") << "not greater";

  offer("0.3.0", signer.sign(file));
  Answer checked = call("plugin:updater|check", "{}", 3);
  ASSERT_TRUE(checked.ok) << checked.text;
  auto handle = nlohmann::ordered_json::parse(checked.text);
  EXPECT_EQ(handle["version"], "0.3.0");
  EXPECT_EQ(handle["currentVersion"], "0.2.0");
  std::vector<std::string> keys;
  for (const auto& [key, value] : handle.items()) keys.push_back(key);
  // The page reads this object, so its key names and their order are fixed here, including `date`
  // and `body`, which the manifest above does not set.
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "version", "currentVersion", "date", "body", "rawJson"}));
  const auto rid = handle["rid"].get<std::uint64_t>();

  auto [answer, events] = install(rid);
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  // Three is the least a download can give: the start, one chunk and the end. Without this check
  // the loop below could run over nothing.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", file.size()));
  EXPECT_EQ(events.back(), R"({"event":"Finished"})");
  std::uint64_t received = 0;
  // Skips the first and last events, which carry no chunk. With five events the loop reads 1, 2
  // and 3. The lengths must add up to the size announced at the start.
  for (std::size_t i = 1; i + 1 < events.size(); ++i)
    received += nlohmann::json::parse(events[i])["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(received, file.size());
  EXPECT_EQ(testing::read_file(program), file);
  // The old program was executable, and the file that takes its place must be too, or the update
  // could not be started.
  EXPECT_TRUE((std::filesystem::status(program).permissions() & std::filesystem::perms::owner_exec) !=
              std::filesystem::perms::none);
}

TEST_F(UpdaterFixture, AReleaseThatDoesNotVerifyChangesNothingAndOneInstallRunsAtATime) {
  // The signature is made with the right key but over other content. The check still succeeds,
  // since the file has not been downloaded yet; the mismatch shows during the install.
  offer("0.3.0", signer.sign("autre contenu"));
  Answer checked = call("plugin:updater|check", "{}", 1);
  ASSERT_TRUE(checked.ok) << checked.text;
  const auto rid = nlohmann::json::parse(checked.text)["rid"].get<std::uint64_t>();
  auto [answer, events] = install(rid);
  EXPECT_FALSE(answer.ok);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), R"({"event":"Finished"})") << "the download ends before the check fails";
  EXPECT_EQ(testing::read_file(program), "ancienne version");
  // Counts what is left in the program's folder. One entry means just the old program, so a
  // download file placed beside it has been removed after the failure.
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(program.parent_path())) left += entry.exists();
  EXPECT_EQ(left, 1u) << "no temporary file stays";

  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"rid":4242,"onEvent":"__CHANNEL__:9"})", "\"resource not found\""},
      {R"({"rid":1,"onEvent":"https://ailleurs.example/x"})",
       "\"invalid args `onEvent` for command `download_and_install`: expected a channel\""},
      {R"({"onEvent":"__CHANNEL__:9"})",
       "\"invalid args `rid` for command `download_and_install`: command download_and_install missing required key "
       "rid\""},
  };
  double id = 10;
  for (const auto& [args, text] : refused)
    EXPECT_EQ(call("plugin:updater|download_and_install", args, ++id).text, text);
  // One install at a time: a second one while the first downloads is refused.
  offer("0.3.0", signer.sign(file));
  // A new check is needed because the number from the first one stands for the release with the
  // wrong signature. This one carries the signature of the served file.
  Answer again = call("plugin:updater|check", "{}", ++id);
  const auto fresh = nlohmann::json::parse(again.text)["rid"].get<std::uint64_t>();
  // Holds the download for 800 ms, so the first install is still running when the second is asked
  // for right after it.
  slow_download = true;
  // One spy for both calls. `call` would wait for the first answer before the second install could
  // be asked for.
  QSignalSpy answers(bridge.get(), &Bridge::answered);
  const auto args = fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:9"}})", fresh);
  bridge->invoke("plugin:updater|download_and_install", QString::fromStdString(args), 100);
  bridge->invoke("plugin:updater|download_and_install", QString::fromStdString(args), 101);
  ASSERT_TRUE(wait_until([&] { return answers.count() >= 2; }, std::chrono::seconds(15)));
  EXPECT_EQ(answers.at(0).at(0).toDouble(), 101.0) << "the second is refused at once";
  EXPECT_EQ(answers.at(0).at(2).toString().toStdString(), "\"an update is already being installed\"");
  // The refusal of call 101 must not disturb call 100, which goes on to finish and replaces the
  // program.
  EXPECT_EQ(answers.at(1).at(0).toDouble(), 100.0);
  EXPECT_EQ(answers.at(1).at(2).toString().toStdString(), "null");
  EXPECT_EQ(testing::read_file(program), file);

  // A number that names another kind of resource names no release.
  const auto other = resources.add(std::make_shared<int>(1));
  EXPECT_EQ(
      call("plugin:updater|download_and_install", fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:9"}})", other), ++id)
          .text,
      "\"resource not found\"");
}

} // namespace
} // namespace lodera::shell
