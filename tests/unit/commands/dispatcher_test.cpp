/*
 * Checks how a command name and its JSON arguments become exactly one answer, and how the workers
 * behind that path behave. Calls go in through invoke_handler, or through dispatch with a chosen
 * table; each answer comes back through a responder that stores its outcome, text and thread in
 * Answers. Tests read synchronous answers at once and wait for those that come from a worker. The
 * fixture has no account, so bodies that need one answer not_connected. The last tests use the
 * task pool, the transfer queue and the argument reader directly, without the dispatcher.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "composition/app_state.hpp"
#include "config/settings.hpp"
#include "core/task_runtime.hpp"
#include "headless_app.hpp"
#include "temp_dir.hpp"

namespace lodera::commands {
namespace {

using namespace std::chrono_literals;

// The thread is the one that called the responder. Comparing it with the test's own thread tells a
// synchronous answer from one sent by a worker.
struct Answer {
  Outcome outcome;
  std::string json;
  std::thread::id thread;
};

// Collects the answers of calls; every call must be answered exactly once.
class Answers {
public:
  // The callback holds a plain pointer to this object, which must outlive every call it is given
  // to. Answers are stored in order of arrival, which for tasks may differ from the order of the
  // calls.
  Responder responder() {
    return [this](Outcome outcome, std::string json) {
      std::lock_guard guard(m_mutex);
      m_answers.push_back({outcome, std::move(json), std::this_thread::get_id()});
      m_changed.notify_all();
    };
  }
  // Returns false on timeout. The predicate is checked before sleeping, so answers that came early
  // are not missed. It accepts more answers than asked for, so a test that wants an exact number
  // must also check the size.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock guard(m_mutex);
    return m_changed.wait_for(guard, timeout, [&] { return m_answers.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can read it while workers are still adding
  // answers.
  std::vector<Answer> all() {
    std::lock_guard guard(m_mutex);
    return m_answers;
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Answer> m_answers;
};

class DispatcherTest : public ::testing::Test {
protected:
  DispatcherTest() : app(dir.path()) {
    auto settings = config::default_settings();
    app.manage(std::make_shared<AppState>(settings, std::nullopt, state::StateDb()));
  }
  testing::TempDir dir;
  testing::HeadlessApp app;
  Answers answers;
};

// Refusals by the dispatcher are a JSON string, quotes included, while errors from a body are a
// JSON object. Expected refusal texts go through here to get the same quoting and escaping.
std::string as_json_string(std::string_view text) { return nlohmann::json(text).dump(); }

TEST(CommandTable, HoldsTheThirtyTwoNamesWithTheirThreading) {
  const std::set<std::string_view> sync{"get_session",   "list_spaces",      "disconnect",        "switch_space",
                                        "set_sync_root", "set_sync_zone",    "set_zone_writable", "set_notifications",
                                        "set_hosts",     "reveal_sync_root", "get_sync_status"};
  const std::set<std::string_view> task{
      "sync_now",      "connect_with_token", "connect_with_browser", "list_zones", "list_dir",     "create_folder",
      "delete_entry",  "rename_entry",       "download_file",        "open_file",  "preview_file", "upload_file",
      "share_file",    "list_share_links",   "revoke_share_link",    "get_guide",  "list_guides",  "list_devices",
      "revoke_device", "list_processing",    "get_storage"};
  // Every name seen must be new and belong to one of the two sets, and 32 are seen out of 32
  // listed. Together these checks rule out a missing, extra or repeated command.
  std::set<std::string_view> seen;
  for (const Command& command : command_table()) {
    EXPECT_TRUE(seen.insert(command.name).second) << command.name;
    // Runs also has a Transfer value. Those rows fall into the else branch and are listed with the
    // tasks, since they do not run as synchronous commands either.
    if (command.runs == Runs::Sync) {
      EXPECT_TRUE(sync.contains(command.name)) << command.name;
    } else {
      EXPECT_TRUE(task.contains(command.name)) << command.name;
    }
  }
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_EQ(sync.size() + task.size(), 32u);
}

TEST_F(DispatcherTest, UnknownNamesAreRefusedAtOnceWithTheShellText) {
  // Near misses of a real name: other letter case, a trailing space, a missing last letter. Names
  // are matched exactly, without trimming or folding.
  for (std::string_view name :
       {"Get_session", "get_session ", "get_sessio", "", "plugin:event|listen", "GET_SESSION"}) {
    Answers local;
    invoke_handler(app, name, "{}", local.responder());
    // Read without waiting: a refusal must already be there when invoke_handler returns.
    auto got = local.all();
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(got[0].outcome, Outcome::Rejected);
    EXPECT_EQ(got[0].json, as_json_string("Command " + std::string(name) + " not found"));
  }
}

TEST_F(DispatcherTest, CommandsWithoutTheirBodyYetAnswerAsUnknown) {
  for (const Command& command : command_table()) {
    // Rows that have a body are covered by other tests. Once every row has one, this loop has
    // nothing left to check.
    if (command.body) continue;
    Answers local;
    invoke_handler(app, command.name, "{}", local.responder());
    auto got = local.all();
    ASSERT_EQ(got.size(), 1u) << command.name;
    EXPECT_EQ(got[0].json, as_json_string(fmt::format("Command {} not found", command.name)));
  }
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerOnTheCallersThreadBeforeReturning) {
  for (std::string_view name : {"get_session", "list_spaces"}) {
    Answers local;
    invoke_handler(app, name, "{}", local.responder());
    // Not waiting is part of the test: an answer sent later from a worker would leave this list
    // empty.
    auto got = local.all();
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(got[0].outcome, Outcome::Resolved);
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
  }
}

TEST_F(DispatcherTest, SynchronousCommandsIgnoreExtraArgumentsButRefuseBadJson) {
  invoke_handler(app, "get_session", R"({"unused":1})", answers.responder());
  invoke_handler(app, "get_session", "", answers.responder());
  invoke_handler(app, "get_session", "[1]", answers.responder());
  invoke_handler(app, "get_session", "{", answers.responder());
  // The four calls are synchronous, so the answers are in call order and can be read by index.
  // Empty text passes as no arguments, while an array is valid JSON of the wrong kind.
  auto got = answers.all();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].outcome, Outcome::Resolved);
  EXPECT_EQ(got[1].outcome, Outcome::Resolved);
  EXPECT_EQ(got[2].json, as_json_string("JSON error: invalid type: a sequence, expected a map"));
  EXPECT_EQ(got[3].outcome, Outcome::Rejected);
  // The rest of this message is the JSON parser's own wording, so only the prefix is compared.
  EXPECT_TRUE(nlohmann::json::parse(got[3].json).get<std::string>().starts_with("JSON error: ")) << got[3].json;
}

TEST_F(DispatcherTest, ListZonesRunsAsATaskAndAnswersTheBodysError) {
  invoke_handler(app, "list_zones", "{}", answers.responder());
  ASSERT_TRUE(answers.wait_for(1));
  auto got = answers.all();
  EXPECT_EQ(got[0].outcome, Outcome::Rejected);
  // The object form shows that the body ran and failed by itself; a refusal by the dispatcher
  // would be a string.
  EXPECT_EQ(got[0].json, R"({"code":"not_connected","message":"Aucun compte connecté."})");
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

// A table of our own, to watch the task path with bodies that are not part of the build.
std::promise<void>* g_gate = nullptr;

// Counts runs of the probe bodies that echo their path or take two arguments; the failing and
// throwing ones do not count. It is atomic because task bodies add to it from workers.
std::atomic<int> g_body_runs{0};

// The bodies capture nothing, so that the table can be constexpr; this is why the gate and the
// counter are globals. Each body reads its path without checking, which relies on the dispatcher
// refusing bad arguments before it calls the body.
constexpr std::array<Command, 5> kProbeTable{{
    {"probe_sync",
     Runs::Sync,
     {{{"path"}}},
     [](AppHandle&, const Args& args) {
       ++g_body_runs;
       return resolved(nlohmann::json(*args.text("path")).dump());
     }},
    {"list_dir",
     Runs::Task,
     {{{"path"}}},
     [](AppHandle&, const Args& args) {
       ++g_body_runs;
       // The wait is bounded, so a failed test cannot hold a worker for ever. A promise gives out
       // its future once, so one gate serves a single list_dir call.
       if (g_gate) g_gate->get_future().wait_for(5s);
       return resolved(nlohmann::json(*args.text("path")).dump());
     }},
    {"probe_two",
     Runs::Sync,
     {{{"path"}, {"adopt", ArgType::Boolean}}},
     [](AppHandle&, const Args&) {
       ++g_body_runs;
       return resolved("null");
     }},
    {"probe_fail", Runs::Task, {}, [](AppHandle&, const Args&) { return rejected(AppError::not_connected()); }},
    {"probe_throw", Runs::Task, {}, [](AppHandle&, const Args&) -> Reply { throw std::runtime_error("boom"); }},
}};

TEST_F(DispatcherTest, TaskCommandsReturnAtOnceAndAnswerFromAWorker) {
  std::promise<void> gate;
  g_gate = &gate;
  // If dispatch ran the body on this thread, it would sit on the gate for the full five seconds
  // and have answered before the next check.
  dispatch(kProbeTable, app, "list_dir", R"({"path":"/Docs"})", answers.responder());
  // The body is still waiting on the gate: nothing answered yet, and we are back.
  EXPECT_TRUE(answers.all().empty());
  gate.set_value();
  ASSERT_TRUE(answers.wait_for(1));
  // Cleared after the answer has arrived, because the body reads the pointer on a worker. It must
  // not outlast the promise either, which is local to this test.
  g_gate = nullptr;
  auto got = answers.all();
  EXPECT_EQ(got[0].outcome, Outcome::Resolved);
  EXPECT_EQ(got[0].json, R"("/Docs")");
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, ArgumentProblemsAreRefusedWithTheShellTextsBeforeTheBody) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string text;
  };
  // A missing key and a null value are refused with different texts: {} gives "missing required
  // key path", while {"path":null} gives "invalid type: null".
  const std::vector<Case> cases{
      {"list_dir", "{}", "invalid args `path` for command `list_dir`: command list_dir missing required key path"},
      {"list_dir", R"({"path":5})",
       "invalid args `path` for command `list_dir`: invalid type: an integer, expected a string"},
      {"list_dir", R"({"path":null})",
       "invalid args `path` for command `list_dir`: invalid type: null, expected a string"},
      {"probe_sync", R"({"path":true})",
       "invalid args `path` for command `probe_sync`: invalid type: a boolean, expected a string"},
      // Arguments are read in the row's order: the first problem is the one named.
      {"probe_two", "{}", "invalid args `path` for command `probe_two`: command probe_two missing required key path"},
      {"probe_two", R"({"adopt":1,"path":2})",
       "invalid args `path` for command `probe_two`: invalid type: an integer, expected a string"},
      {"probe_two", R"({"path":"/a"})",
       "invalid args `adopt` for command `probe_two`: command probe_two missing required key adopt"},
  };
  // The counter is shared with the other tests of this program, so it is reset before the cases
  // run.
  g_body_runs = 0;
  for (const Case& c : cases) {
    Answers local;
    dispatch(kProbeTable, app, c.name, c.args, local.responder());
    // The cases mix synchronous and task rows; waiting is right for both, since it returns at once
    // when the answer is already there.
    ASSERT_TRUE(local.wait_for(1)) << c.args;
    auto got = local.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].outcome, Outcome::Rejected);
    EXPECT_EQ(got[0].json, as_json_string(c.text));
  }
  EXPECT_EQ(g_body_runs.load(), 0) << "a body ran with arguments it could not read";
}

TEST_F(DispatcherTest, EveryRowDeclaresItsArgumentsAsTheBridgeKnowsThem) {
  // key lists per command, in the order they are read
  const std::map<std::string_view, std::vector<std::string_view>> expected{
      {"switch_space", {"id"}},
      {"set_sync_root", {"path", "adopt"}},
      {"set_sync_zone", {"path"}},
      {"set_zone_writable", {"path", "writable"}},
      {"set_notifications", {"enabled"}},
      {"set_hosts", {"webdavUrl", "appUrl"}},
      {"connect_with_token", {"username", "token"}},
      {"list_dir", {"path"}},
      {"create_folder", {"path"}},
      {"delete_entry", {"path"}},
      {"rename_entry", {"from", "to"}},
      {"download_file", {"path"}},
      {"open_file", {"path"}},
      {"preview_file", {"path"}},
      {"upload_file", {"folder", "localPath"}},
      {"share_file", {"path", "options"}},
      {"list_share_links", {"path"}},
      {"revoke_share_link", {"id"}},
      {"get_guide", {"slug"}},
      {"revoke_device", {"id"}},
  };
  for (const Command& command : command_table()) {
    std::vector<std::string_view> keys;
    // The argument list has a fixed size and unused places have an empty key, so those are left
    // out before comparing.
    for (const ArgSpec& spec : command.args)
      if (!spec.key.empty()) keys.push_back(spec.key);
    // A command that is not in the map must declare no arguments. A new command with arguments
    // therefore fails here until its keys are added above.
    auto it = expected.find(command.name);
    EXPECT_EQ(keys, it == expected.end() ? std::vector<std::string_view>{} : it->second) << command.name;
  }
  for (const Command& command : command_table()) {
    // Checked in both directions: these four must be transfers and no other command may be one.
    const bool transfer = command.name == "download_file" || command.name == "open_file" ||
                          command.name == "preview_file" || command.name == "upload_file";
    EXPECT_EQ(command.runs == Runs::Transfer, transfer) << command.name;
  }
  EXPECT_EQ(run_counts(command_table()).sync, 11u);
  // Transfers count as tasks here: 4 transfers and 17 plain tasks make 21, which with the 11
  // synchronous commands gives 32.
  EXPECT_EQ(run_counts(command_table()).task, 21u);
}

TEST_F(DispatcherTest, BodyErrorsAnswerTheirObjectAndAStrayExceptionStillAnswersOnce) {
  dispatch(kProbeTable, app, "probe_fail", "{}", answers.responder());
  dispatch(kProbeTable, app, "probe_throw", "{}", answers.responder());
  ASSERT_TRUE(answers.wait_for(2));
  std::this_thread::sleep_for(50ms); // no late second answer
  auto got = answers.all();
  ASSERT_EQ(got.size(), 2u);
  // Two workers may answer in either order, so the texts are compared as a set. For the thrown
  // exception, the test asks for a single rejected answer and leaves its text open.
  std::set<std::string> texts{got[0].json, got[1].json};
  EXPECT_TRUE(texts.contains(R"({"code":"not_connected","message":"Aucun compte connecté."})"))
      << got[0].json << " " << got[1].json;
  for (const Answer& a : got) EXPECT_EQ(a.outcome, Outcome::Rejected);
}

TEST_F(DispatcherTest, TwoQuickTaskCallsRunIndependently) {
  // The paths run from "/0" to "/7" and each body echoes its own. Eight different texts show that
  // no call received the arguments of another. The gate is null here, so no body waits.
  for (int i = 0; i < 8; ++i)
    dispatch(kProbeTable, app, "list_dir", fmt::format(R"({{"path":"/{}"}})", i), answers.responder());
  ASSERT_TRUE(answers.wait_for(8));
  std::set<std::string> texts;
  for (const Answer& a : answers.all()) texts.insert(a.json);
  EXPECT_EQ(texts.size(), 8u);
}

TEST_F(DispatcherTest, TransferCommandsAnswerWhatNeedsNoTransferWithoutQueueing) {
  // Each call can be answered before any transfer. The path without an extension is answered as
  // unsupported although no account is connected, while the preview of a.pdf reaches the account
  // check.
  const std::vector<std::pair<std::string_view, std::string_view>> calls{
      {"download_file", R"({"path":"/Docs/a.pdf"})"},
      {"open_file", R"({"path":"/Docs/a.pdf"})"},
      {"preview_file", R"({"path":"/Docs/a.pdf"})"},
      {"upload_file", R"({"folder":"/Docs","localPath":"/tmp/a.pdf"})"},
      {"preview_file", R"({"path":"/Docs/notes"})"},
      {"download_file", R"({"path":5})"},
      {"upload_file", R"({"folder":"/Docs","localPath":""})"},
  };
  for (const auto& [name, args] : calls) invoke_handler(app, name, args, answers.responder());
  ASSERT_TRUE(answers.wait_for(calls.size()));
  // A multiset keeps repeated texts, so the not_connected answer must come exactly four times; a
  // plain set would accept just one.
  std::multiset<std::string> texts;
  for (const Answer& a : answers.all()) texts.insert(a.json);
  const std::string not_connected = R"({"code":"not_connected","message":"Aucun compte connecté."})";
  EXPECT_EQ(texts, (std::multiset<std::string>{
                       not_connected, not_connected, not_connected, not_connected, R"({"kind":"unsupported"})",
                       as_json_string("invalid args `path` for command `download_file`: invalid type: an integer, "
                                      "expected a string"),
                       R"({"code":"other","message":"Chemin de fichier invalide : "})"}));
  // The answers alone would not show that a transfer had been queued as well, so the app's own
  // counter is checked.
  EXPECT_EQ(app.transfers_spawned.load(), 0);
}

TEST_F(DispatcherTest, ARefusedArgumentNamesItsKindButNeverItsValue) {
  // A value in the wrong place may be a secret: a PIN typed as a number, a flag, a code.
  const std::vector<nlohmann::json> secrets{918273,
                                            -918273,
                                            9182.73,
                                            9.18273e5,
                                            true,
                                            false,
                                            "918273",
                                            nlohmann::json::array({918273}),
                                            nlohmann::json{{"pin", 918273}}};
  // Gives a value that is accepted for the type. Arguments put before the tested one must be
  // valid, because the first problem is the one reported.
  auto filler = [](ArgType type) -> nlohmann::json {
    switch (type) {
    case ArgType::Text: return "/x";
    case ArgType::Boolean: return false;
    case ArgType::OptionalBoolean: return nullptr;
    case ArgType::Record: return {{"scope", "internal"}, {"level", "read"}, {"requireEmail", true}};
    }
    return nullptr;
  };
  // Tells which values the type accepts, so that they are skipped: they would reach the body
  // instead of being refused. A record never fits, since even the object sample lacks the required
  // fields.
  auto fits = [](ArgType type, const nlohmann::json& value) {
    switch (type) {
    case ArgType::Text: return value.is_string();
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::OptionalBoolean: return value.is_boolean() || value.is_null();
    case ArgType::Record: return false;
    }
    return false;
  };
  // Options may come as an object with keys or as an array by position. Each sample replaces one
  // field of a valid record in both forms: 9 values in 5 keys and 5 slots give 90 variants.
  std::vector<nlohmann::json> share_options;
  for (const auto& secret : secrets) {
    for (const std::string key : {"scope", "level", "expiryDays", "password", "requireEmail"}) {
      nlohmann::json options = filler(ArgType::Record);
      options[key] = secret;
      share_options.push_back(options);
    }
    for (std::size_t slot = 0; slot < 5; ++slot) {
      nlohmann::json options = nlohmann::json::array({"internal", "read", nullptr, nullptr, true});
      options[slot] = secret;
      share_options.push_back(options);
    }
  }

  std::size_t refused = 0;
  auto check = [&](std::string_view command, const std::string& args) {
    Answers local;
    dispatch(command_table(), app, command, args, local.responder());
    ASSERT_TRUE(local.wait_for(1)) << command << " " << args;
    const Answer got = local.all()[0];
    // A leading quote marks a refusal by the dispatcher. Object answers come from a body and are
    // not searched, as they say nothing about how arguments are refused.
    if (got.outcome != Outcome::Rejected || got.json.front() != '"') return; // a valid value, read on
    ++refused;
    // The forms a number could take once printed, including the exponent and the added ".0". The
    // words true and false are searched too, so a refused boolean may be named by its kind alone.
    for (std::string_view shown : {"918273", "9182.73", "9.18273", "918273.0", "true", "false"})
      EXPECT_EQ(got.json.find(shown), std::string::npos) << command << " " << args << " → " << got.json;
  };
  for (const Command& command : command_table()) {
    for (std::size_t i = 0; i < command.args.size(); ++i) {
      const ArgSpec& spec = command.args[i];
      if (spec.key.empty()) continue;
      // Starts empty for each argument and then gets valid values for the keys before it. Later
      // keys can stay absent, because reading stops at the first problem.
      nlohmann::json args = nlohmann::json::object();
      for (std::size_t before = 0; before < i; ++before)
        args[std::string(command.args[before].key)] = filler(command.args[before].type);
      for (const auto& secret : secrets) {
        if (fits(spec.type, secret)) continue;
        args[std::string(spec.key)] = secret;
        check(command.name, args.dump());
      }
      // A record can also be wrong inside, so beyond the plain values above, every prepared
      // variant is tried for it.
      if (spec.type == ArgType::Record)
        for (const auto& options : share_options) {
          args[std::string(spec.key)] = options;
          check(command.name, args.dump());
        }
    }
    // Arguments that are no map at all.
    for (const auto& secret : secrets)
      if (!secret.is_object()) check(command.name, secret.dump());
  }
  // Keeps the test from passing on nothing: if the calls stopped being refused, the searches above
  // would be skipped without any failure.
  EXPECT_GT(refused, 300u);

  // The texts themselves: the kind of the value, and nothing of it.
  Answers local;
  dispatch(command_table(), app, "share_file",
           R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":true,"password":918273}})",
           local.responder());
  dispatch(command_table(), app, "share_file", R"({"path":"/p","options":["internal","read",null,918273,true]})",
           local.responder());
  dispatch(command_table(), app, "share_file", R"({"path":"/p","options":["internal","read",9182.73,null,true]})",
           local.responder());
  dispatch(command_table(), app, "set_notifications", R"({"enabled":918273})", local.responder());
  dispatch(command_table(), app, "set_zone_writable", R"({"path":"/p","writable":"918273"})", local.responder());
  ASSERT_TRUE(local.wait_for(5));
  // Five calls give four texts: a number as password is refused with the same words in the object
  // form and in the array form.
  std::set<std::string> texts;
  for (const Answer& a : local.all()) texts.insert(nlohmann::json::parse(a.json).get<std::string>());
  EXPECT_EQ(texts, (std::set<std::string>{
                       "invalid args `options` for command `share_file`: invalid type: an integer, expected a string",
                       "invalid args `options` for command `share_file`: invalid type: a number, expected u32",
                       "invalid args `enabled` for command `set_notifications`: invalid type: an integer, expected a "
                       "boolean",
                       "invalid args `writable` for command `set_zone_writable`: invalid type: a string, expected a "
                       "boolean"}));
}

// Eight tasks on two workers: running counts those inside a body at the same moment, and most
// keeps the highest value seen.
TEST(TaskRuntime, AFixedPoolNeverGrowsAndRunsEveryTask) {
  auto pool = TaskRuntime::fixed(2);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 8; ++i)
    pool->spawn([&] {
      int now = ++running;
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
      // this value is stored or another task has stored one at least as high.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Keeps each task busy long enough to overlap with others, so that a worker beyond the
      // second would show in the maximum.
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    });
  EXPECT_EQ(pool->thread_count(), 2u);
  pool.reset(); // waits for queued and running tasks
  EXPECT_EQ(done.load(), 8);
  EXPECT_LE(most.load(), 2);
}

// Transfers with the same key run one after another, and those with different keys run side by
// side. A transfer waiting for its turn must not occupy a worker meanwhile.
TEST(TransferQueue, AWaitingTurnHoldsNoWorkerAndTurnsKeepTheirOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> done;
  auto record = [&](std::string what) {
    std::lock_guard guard(mutex);
    done.push_back(std::move(what));
    changed.notify_all();
  };
  {
    TransferQueue queue(2);
    // Holds the first worker until the test releases it, so the other x transfers have to wait for
    // their turn.
    queue.submit("x", [&] {
      released.wait();
      record("x1");
    });
    queue.submit("x", [&] { record("x2"); });
    // A stray exception still hands the turn on.
    queue.submit("x", [] { throw std::runtime_error("boom"); });
    queue.submit("x", [&] { record("x3"); });
    queue.submit("y", [&] { record("y"); });
    queue.submit("", [&] { record("none"); });
    {
      // The other turns run on the second worker while x1 holds the first and the rest
      // of x waits for it.
      std::unique_lock lock(mutex);
      // If x2 waited on the second worker, y could not run and this would time out. It is an
      // EXPECT on purpose: an ASSERT would leave the scope before the release, and the queue would
      // then wait for x1 without end.
      EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return done.size() == 2; }));
      EXPECT_EQ(std::set<std::string>(done.begin(), done.end()), (std::set<std::string>{"y", "none"}));
    }
    release.set_value();
  } // waits for every transfer
  // Six were submitted and the one that throws records nothing, which leaves five. The first two
  // are y and none in either order, so the order is compared from the third on.
  ASSERT_EQ(done.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(done.begin() + 2, done.end()), (std::vector<std::string>{"x1", "x2", "x3"}));
}

TEST(TaskRuntime, ATaskThatLivesAsLongAsTheProgramEndsWithItsRuntime) {
  auto pool = std::make_unique<TaskRuntime>(1);
  std::atomic<int> looks{0};
  std::atomic<bool> ended{false};
  // The task keeps the raw pointer because reset() empties the unique_ptr before it destroys the
  // runtime. The pointer stays usable inside the loop since the destructor waits for this task.
  pool->spawn([&, runtime = pool.get()] {
    while (runtime->sleep_for(10ms)) ++looks;
    ended = true;
  });
  while (looks.load() < 2) std::this_thread::sleep_for(5ms);
  // Reached after at least two rounds, so the runtime is ended while the loop is really turning
  // and not before it began.
  const auto start = std::chrono::steady_clock::now();
  pool.reset(); // would wait for ever if the loop could not see the end
  EXPECT_TRUE(ended.load());
  // The wait inside the task must be cut short or end by itself soon; the bound is wide so that a
  // slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Args, ReadsEachKindWithItsTexts) {
  // The command name is needed just for the error texts. The JSON gathers the special cases: a
  // repeated key, an explicit null, a wrong type and a decimal number.
  auto args = Args::parse("set_zone_writable", R"({"path":"/a","path":"/b","writable":null,"flag":"yes","n":1.5})");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->text("path").value(), "/b"); // the last of a repeated key counts
  // An optional boolean reads null and an absent key alike, as no value.
  EXPECT_EQ(args->optional_boolean("writable").value(), std::nullopt);
  EXPECT_EQ(args->optional_boolean("absent").value(), std::nullopt);
  EXPECT_EQ(args->boolean("flag").error(),
            "invalid args `flag` for command `set_zone_writable`: invalid type: a string, expected a boolean");
  // A decimal is called "a number", whereas a whole number is called "an integer" in the same
  // texts.
  EXPECT_EQ(args->optional_boolean("n").error(),
            "invalid args `n` for command `set_zone_writable`: invalid type: a number, expected a boolean");
  EXPECT_EQ(
      args->boolean("adopt").error(),
      "invalid args `adopt` for command `set_zone_writable`: command set_zone_writable missing required key adopt");
  // The raw value does tell a null from a missing key: here the key is found and holds null.
  ASSERT_TRUE(args->value("writable"));
  EXPECT_TRUE((*args->value("writable"))->is_null());
}

TEST(Args, RefusesWhatIsNotAnObject) {
  EXPECT_EQ(Args::parse("x", "\"a\"").error(), "JSON error: invalid type: a string, expected a map");
  EXPECT_EQ(Args::parse("x", "null").error(), "JSON error: invalid type: null, expected a map");
  // Text after a complete object is refused too, so the whole input must be one JSON value. The
  // parser words the rest of the message, hence the prefix check.
  EXPECT_TRUE(Args::parse("x", "{} x").error().starts_with("JSON error: "));
}

} // namespace
} // namespace lodera::commands
