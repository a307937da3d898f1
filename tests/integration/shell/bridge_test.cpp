// The bridge object on its own, without a page: how it routes, refuses and answers.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <fmt/format.h>

#include "headless_app.hpp"
#include "qt_wait.hpp"
#include "shell/bridge.hpp"
#include "temp_dir.hpp"

namespace lodera::shell {
namespace {

using testing::HeadlessApp;
using testing::TempDir;
using testing::wait_until;

struct Answer {
  double id;
  bool ok;
  std::string text;
};

struct BridgeFixture : ::testing::Test {
  TempDir dir;
  HeadlessApp app{dir.path()};
  std::vector<std::string> dispatched;
  std::optional<commands::Responder> held; // a call whose body has not answered yet
  bool trusted = true;
  bool granted = true;
  std::unique_ptr<Bridge> bridge = std::make_unique<Bridge>(
      app,
      [this](AppHandle&, std::string_view cmd, std::string_view, commands::Responder respond) {
        dispatched.emplace_back(cmd);
        if (cmd == "slow")
          held = std::move(respond);
        else
          respond(commands::Outcome::Resolved, "null");
      },
      [this] { return trusted; }, [this](std::string_view) { return granted; });

  // Calls and waits for the one answer of that call.
  Answer call(const std::string& command, const std::string& args, double id) {
    QSignalSpy spy(bridge.get(), &Bridge::answered);
    bridge->invoke(QString::fromStdString(command), QString::fromStdString(args), id);
    EXPECT_TRUE(wait_until([&] { return spy.count() > 0; }, std::chrono::seconds(5)));
    if (spy.isEmpty()) return {id, false, "<none>"};
    auto args_of = spy.takeFirst();
    return {args_of.at(0).toDouble(), args_of.at(1).toBool(), args_of.at(2).toString().toStdString()};
  }
};

TEST_F(BridgeFixture, ListenersRegisteredThroughTheShellCommandReceiveEvents) {
  Answer listened = call("plugin:event|listen", R"({"event":"sync:progress","target":{"kind":"Any"},"handler":9})", 1);
  ASSERT_TRUE(listened.ok) << listened.text;
  std::uint64_t event_id = std::stoull(listened.text);

  QSignalSpy delivered(bridge.get(), &Bridge::eventDelivered);
  bridge->deliver_event("sync:progress", R"({"name":"a.pdf","direction":"up","done":1,"total":null})");
  bridge->deliver_event("sync:status", R"({"phase":"idle"})");
  ASSERT_TRUE(wait_until([&] { return delivered.count() >= 1; }, std::chrono::seconds(5)));
  QCoreApplication::processEvents();
  ASSERT_EQ(delivered.count(), 1) << "only the event listened to";
  EXPECT_EQ(delivered.at(0).at(0).toDouble(), 9.0);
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
    EXPECT_TRUE(nlohmann::json::parse(a.text).is_string()) << a.text;
  }
  EXPECT_TRUE(bridge->listeners().listeners_of("sync:status").empty());
  EXPECT_TRUE(dispatched.empty()) << "shell commands never reach the program's dispatcher";
}

TEST_F(BridgeFixture, UngrantedShellCommandsAndForeignPagesAreRefused) {
  granted = false;
  Answer a = call("plugin:event|listen", R"({"event":"sync:status","handler":1})", 1);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "\"Command plugin:event|listen not allowed by ACL\"");

  granted = true;
  Answer unknown = call("plugin:nothing|here", "{}", 2);
  EXPECT_EQ(unknown.text, "\"Command plugin:nothing|here not found\"");

  trusted = false;
  Answer foreign = call("get_session", "{}", 3);
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.text, "\"Command get_session not allowed by ACL\"");
  EXPECT_TRUE(dispatched.empty());

  trusted = true;
  Answer own = call("get_session", "{}", 4);
  EXPECT_TRUE(own.ok);
  EXPECT_EQ(own.id, 4.0);
  EXPECT_EQ(dispatched, std::vector<std::string>{"get_session"});
}

TEST_F(BridgeFixture, AnAnswerOwedToAFormerDocumentIsDropped) {
  QSignalSpy spy(bridge.get(), &Bridge::answered);
  bridge->invoke("slow", "{}", 1);
  ASSERT_TRUE(held);
  // The page reloads; its new document numbers its calls from 1 again.
  bridge->new_document();
  Answer fresh = call("get_session", "{}", 1);
  EXPECT_TRUE(fresh.ok);
  (*held)(commands::Outcome::Resolved, R"("stale")");
  held.reset();
  wait_until([] { return false; }, std::chrono::milliseconds(200));
  for (const auto& args : spy) EXPECT_NE(args.at(2).toString(), QStringLiteral("\"stale\""));
}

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
