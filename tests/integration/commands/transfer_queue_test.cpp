// The transfer commands under load, through the transfer queue the shell builds: what
// needs no transfer is answered while every worker is held by a download, and a call
// waiting for its local file holds no worker. The server holds every GET until the test
// lets it go, so each moment is exact; the tests look at the order of the answers.

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include "files.hpp"
#include "integration/files/files_fixture.hpp"
#include "scripted_http.hpp"

namespace lodera::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Reply = ScriptedHttp::Reply;

constexpr auto kPatience = 30s;

// Holds every GET until opened, and tells which requests arrived. PROPFIND is answered
// at once with an empty listing, so a preview downloads without a size check.
class Gate {
public:
  Reply answer(const ScriptedHttp::Request& request) {
    std::unique_lock lock(m_mutex);
    m_arrived.push_back(request.method + " " + request.target);
    m_changed.notify_all();
    if (request.method == "PROPFIND")
      return Reply::make(207, "Multi-Status", {},
                         R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"/>)");
    m_changed.wait(lock, [&] { return m_open; });
    return Reply::make(200, "OK", {}, "contenu " + request.target);
  }

  // Waits until `request` ("GET /Docs/a.pdf") arrived; false when it never does.
  bool arrives(const std::string& request) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kPatience, [&] { return std::ranges::count(m_arrived, request) > 0; });
  }

  std::vector<std::string> arrived() {
    std::lock_guard guard(m_mutex);
    return m_arrived;
  }

  void open() {
    {
      std::lock_guard guard(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_arrived;
  bool m_open = false;
};

// The answers of labelled calls, in the order they came. A late answer (after a failed
// assertion) still finds where to go.
class Answers {
public:
  explicit Answers(FilesApp& files) : m_files(files), m_state(std::make_shared<State>()) {}

  void start(std::string label, std::string_view command, const nlohmann::json& args) {
    commands::invoke_handler(m_files.app, command, args.dump(),
                             [state = m_state, label = std::move(label)](commands::Outcome, std::string json) {
                               std::lock_guard guard(state->mutex);
                               state->order.push_back(label);
                               state->json[label] = std::move(json);
                               state->changed.notify_all();
                             });
  }

  // Waits until the call `label` answered; false when it never does.
  bool answered(const std::string& label) {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, kPatience, [&] { return m_state->json.contains(label); });
  }

  std::vector<std::string> order() {
    std::lock_guard guard(m_state->mutex);
    return m_state->order;
  }

  std::string json(const std::string& label) {
    std::lock_guard guard(m_state->mutex);
    auto found = m_state->json.find(label);
    return found == m_state->json.end() ? std::string() : found->second;
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    std::map<std::string, std::string> json;
  };
  FilesApp& m_files;
  std::shared_ptr<State> m_state;
};

// Waits until the app queued `count` transfers in all; false when it never does.
bool queued(HeadlessApp& app, int count) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (app.transfers_spawned.load() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A server that holds every GET, and a synchronised folder that downloads go into.
class TransferQueue : public ::testing::Test {
protected:
  // Lets the held requests go whatever happened, so that the app and the server can stop.
  ~TransferQueue() override { gate.open(); }

  FilesApp& app_with_zone(std::optional<std::string> zone) {
    std::filesystem::create_directories(root);
    config::Settings settings = config::default_settings();
    settings.syncRoot = root;
    settings.syncZone = std::move(zone);
    files = std::make_unique<FilesApp>(server.base_url(), "alice", "jeton", settings);
    return *files;
  }

  Gate gate;
  ScriptedHttp server{[this](const ScriptedHttp::Request& request) { return gate.answer(request); }};
  TempDir local;
  const std::filesystem::path root = local.path() / "Coffre";
  std::unique_ptr<FilesApp> files;
};

TEST_F(TransferQueue, WhatNeedsNoTransferIsAnsweredWhileThreeDownloadsHoldEveryWorker) {
  FilesApp& files = app_with_zone("/Docs");
  std::ofstream(root / "m.pdf") << "pdf";
  std::ofstream(root / "m.txt") << "texte";
  Answers answers(files);

  const std::vector<std::string> downloads = {"a.pdf", "b.pdf", "c.pdf"};
  for (const auto& name : downloads) answers.start(name, "download_file", {{"path", "/Docs/" + name}});
  for (const auto& name : downloads) ASSERT_TRUE(gate.arrives("GET /Docs/" + name)) << name;

  struct Cheap {
    std::string label;
    std::string command;
    nlohmann::json args;
    std::string json;
  };
  const std::vector<Cheap> cheap = {
      {"unsupported", "preview_file", {{"path", "/Docs/notes"}}, R"({"kind":"unsupported"})"},
      {"refused argument",
       "download_file",
       {{"path", 5}},
       json_string("invalid args `path` for command `download_file`: invalid type: an integer, expected a string")},
      {"nul in the path",
       "download_file",
       {{"path", "/Docs/x\0.pdf"s}},
       error_json(AppError::other("Chemin invalide (caractère nul) : /Docs/x\\0.pdf"))},
      {"no upload name",
       "upload_file",
       {{"folder", "/Docs"}, {"localPath", ""}},
       error_json(AppError::other("Chemin de fichier invalide : "))},
      {"mirrored open", "open_file", {{"path", "/Docs/m.pdf"}}, json_string((root / "m.pdf").string())},
      {"mirrored preview",
       "preview_file",
       {{"path", "/Docs/m.txt"}},
       R"({"kind":"text","text":"texte","truncated":false})"},
  };
  for (const auto& c : cheap) answers.start(c.label, c.command, c.args);
  for (const auto& c : cheap) {
    ASSERT_TRUE(answers.answered(c.label)) << c.label << " waited behind the downloads";
    EXPECT_EQ(answers.json(c.label), c.json) << c.label;
  }
  // Without an account, a transfer command answers at once too.
  *files.app.state<AppState>().dav_client.lock() = std::nullopt;
  for (std::string command : {"download_file", "open_file", "preview_file"}) {
    answers.start("not connected " + command, command, {{"path", "/Autre/d.pdf"}});
    ASSERT_TRUE(answers.answered("not connected " + command)) << command << " waited behind the downloads";
    EXPECT_EQ(answers.json("not connected " + command), error_json(AppError::not_connected())) << command;
  }
  EXPECT_EQ(files.app.opener_fake.calls(), 1u);

  gate.open();
  for (const auto& name : downloads) {
    ASSERT_TRUE(answers.answered(name)) << name;
    EXPECT_EQ(answers.json(name), json_string((root / name).string())) << name;
  }
  // Every cheap answer came before any download's, and the server saw the three GETs alone.
  const auto order = answers.order();
  ASSERT_EQ(order.size(), cheap.size() + 3 + downloads.size());
  EXPECT_EQ(std::set<std::string>(order.end() - 3, order.end()),
            std::set<std::string>(downloads.begin(), downloads.end()));
  const auto arrived = gate.arrived();
  EXPECT_EQ(std::multiset<std::string>(arrived.begin(), arrived.end()),
            (std::multiset<std::string>{"GET /Docs/a.pdf", "GET /Docs/b.pdf", "GET /Docs/c.pdf"}));
}

TEST_F(TransferQueue, ACallWaitingForItsLocalFileHoldsNoWorker) {
  FilesApp& files = app_with_zone(std::nullopt);
  Answers answers(files);

  // Three downloads to one destination: the first is held by the server, the other two
  // wait for it.
  answers.start("a1", "download_file", {{"path", "/Docs/a.pdf"}});
  ASSERT_TRUE(gate.arrives("GET /Docs/a.pdf"));
  // Each waits to be queued before the next starts: the lines keep the order they came in.
  answers.start("a2", "download_file", {{"path", "/Autre/a.pdf"}});
  ASSERT_TRUE(queued(files.app, 2));
  answers.start("a3", "download_file", {{"path", "/Encore/a.pdf"}});
  ASSERT_TRUE(queued(files.app, 3));
  // Three previews sharing one cache file: the first is held, the other two wait for it.
  answers.start("x1", "preview_file", {{"path", "/A/x.pdf"}});
  ASSERT_TRUE(gate.arrives("GET /A/x.pdf")) << "a call waiting for its file held a worker";
  answers.start("x2", "preview_file", {{"path", "/B/x.pdf"}});
  ASSERT_TRUE(queued(files.app, 5));
  answers.start("x3", "preview_file", {{"path", "/C/x.pdf"}});
  ASSERT_TRUE(queued(files.app, 6));
  // Four calls wait, two transfers run: the third worker is still free for another file.
  answers.start("b", "download_file", {{"path", "/Docs/b.pdf"}});
  ASSERT_TRUE(gate.arrives("GET /Docs/b.pdf")) << "a call waiting for its file held a worker";
  EXPECT_TRUE(answers.order().empty());
  for (std::string waiting : {"GET /Autre/a.pdf", "GET /Encore/a.pdf", "GET /B/x.pdf", "GET /C/x.pdf"})
    EXPECT_EQ(std::ranges::count(gate.arrived(), waiting), 0) << waiting;

  gate.open();
  for (std::string label : {"a1", "a2", "a3", "x1", "x2", "x3", "b"}) ASSERT_TRUE(answers.answered(label)) << label;
  // Each waited its turn in the order it came, and each answer describes its own file.
  const auto order = answers.order();
  auto before = [&](std::string_view first, std::string_view second) {
    return std::ranges::find(order, first) < std::ranges::find(order, second);
  };
  EXPECT_TRUE(before("a1", "a2") && before("a2", "a3")) << fmt::format("{}", fmt::join(order, " "));
  EXPECT_TRUE(before("x1", "x2") && before("x2", "x3")) << fmt::format("{}", fmt::join(order, " "));
  // In the synchronised folder a download never replaces another document: the first
  // one takes the name, the two others land beside it under copy names.
  EXPECT_EQ(answers.json("a1"), json_string((root / "a.pdf").string()));
  std::set<std::string> written;
  for (auto [label, remote] : {std::pair{"a1", "/Docs/a.pdf"}, {"a2", "/Autre/a.pdf"}, {"a3", "/Encore/a.pdf"}}) {
    const std::string local = nlohmann::json::parse(answers.json(label)).get<std::string>();
    written.insert(local);
    EXPECT_EQ(read_file(local), "contenu " + std::string(remote)) << label;
  }
  EXPECT_EQ(written.size(), 3u);
  const std::string ready =
      nlohmann::ordered_json({{"kind", "ready"}, {"path", (files.apercu() / "x.pdf").string()}, {"media", "pdf"}})
          .dump();
  for (std::string label : {"x1", "x2", "x3"}) EXPECT_EQ(answers.json(label), ready) << label;
  EXPECT_EQ(read_file(files.apercu() / "x.pdf"), "contenu /C/x.pdf");
}

} // namespace
} // namespace lodera::testing
