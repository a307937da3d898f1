/*
 * Exercises how settings are written, parsed and located. Text is serialised and compared byte for
 * byte, then parsed back; the parser is also fed accepted and refused JSON directly. Loading and
 * saving run in temporary folders through a headless application handle, with the log captured to
 * tell a silent fallback from a reported one. The rule throughout is that loading yields usable
 * settings whatever it finds, while saving returns an error and keeps the former file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "files.hpp"
#include "headless_app.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace lodera::config {
namespace {

using testing::read_file;
using testing::write_file;

// Gives each top-level field a value, with quotes, a tab and accented letters to exercise
// escaping. Notifications are off because the default is on, so a lost value would show up after
// reading back. The dormant space leaves some of its own fields unset to cover their empty form.
Settings full_settings() {
  Settings s;
  s.webdavUrl = "https://dav.example";
  s.appUrl = "https://app.example";
  s.username = "marie";
  s.org = "Famille Dupré";
  s.syncRoot = "/home/marie/Lodera \"papiers\"";
  s.syncZone = "/Famille";
  s.deviceName = "Portable de Marie";
  s.forcedWritable = {"/Famille"};
  s.forcedReadonly = {};
  s.notifications = false;
  s.spaceId = "sp-1";
  s.spaceKind = SpaceKind::Family;
  s.orgId = "org-1";
  s.spaceDb = "state-sp-1.db";
  Space other;
  other.id = "sp-2";
  other.kind = SpaceKind::Business;
  other.org = "Cabinet\tB";
  other.username = "m.dupre";
  other.webdavUrl = "https://dav2.example";
  other.appUrl = "https://app2.example";
  other.forcedReadonly = {"/Compta", "/RH"};
  other.db = "state-sp-2.db";
  s.dormant = {other};
  return s;
}

TEST(Settings, SavedFileMatchesGoldenBytesAndReadsBack) {
  testing::TempDir dir;
  auto path = dir.path() / "settings.json";
  ASSERT_TRUE(save_settings_to(path, full_settings()));
  // The golden file fixes the layout, and the parse that follows shows that nothing is lost on the
  // way back. A new field has to be reflected in both.
  testing::expect_golden("settings.golden.json", read_file(path));
  auto back = parse_settings(read_file(path));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full_settings());
}

TEST(Settings, SavingWithoutAccountWritesEveryKey) {
  Settings s;
  s.webdavUrl = "https://dav.example";
  s.appUrl = "https://app.example";
  s.deviceName = "PC";
  auto bytes = serialize_settings(s);
  ASSERT_TRUE(bytes);
  // Unset values are written as null and empty lists as [], so the set of keys does not depend on
  // whether an account exists. The text ends at the closing brace, without a final newline.
  EXPECT_EQ(*bytes, R"({
  "webdavUrl": "https://dav.example",
  "appUrl": "https://app.example",
  "username": null,
  "org": null,
  "syncRoot": null,
  "syncZone": null,
  "deviceName": "PC",
  "forcedWritable": [],
  "forcedReadonly": [],
  "notifications": true,
  "spaceId": null,
  "spaceKind": null,
  "orgId": null,
  "spaceDb": null,
  "dormant": []
})");
}

TEST(Settings, ReaderAcceptsAndRefuses) {
  // The three required keys without their braces, so that each case can append further members
  // before closing the object.
  const std::string base = R"("webdavUrl": "w", "appUrl": "a", "deviceName": "d")";
  struct Case {
    std::string text;
    std::string error; // empty: accepted
  };
  // Unknown keys are ignored, even when repeated, but a known key may appear once only, even if
  // the second value is null. Columns count from 1: the object without deviceName is 33 characters
  // long, so the error is placed at column 33, its closing brace. The array form takes fields by
  // position; seven elements reach deviceName and suffice, six do not, and sixteen exceed the
  // fifteen fields. A space in array form needs all twelve, because its last element, db, is
  // required.
  const Case cases[] = {
      {"{" + base + "}", ""},
      {"{" + base + R"(, "futureKey": {"x": [1, 2]}, "futureKey": 3})", ""},
      {"{" + base + R"(, "spaceKind": null})", ""},
      {"{" + base + R"(, "spaceKind": {"business": null}})", ""},
      {"{" + base + R"(, "forcedWritable": null})", "invalid type: null, expected a sequence at line 1"},
      {"{" + base + R"(, "forcedWritable": [1]})", "invalid type: integer `1`, expected a string"},
      {"{" + base + R"(, "notifications": null})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(, "username": "a", "username": "b"})", "duplicate field `username`"},
      {"{" + base + R"(, "spaceKind": "school"})", "unknown variant `school`, expected `business` or `family`"},
      {R"({"webdavUrl": "w", "appUrl": "a"})", "missing field `deviceName` at line 1 column 33"},
      {R"({"appUrl": "a"})", "missing field `webdavUrl`"},
      {"{" + base + R"(, "deviceName": null})", "duplicate field `deviceName`"},
      {R"({"webdavUrl": null, "appUrl": "a", "deviceName": "d"})", "invalid type: null, expected a string"},
      {"\xEF\xBB\xBF{" + base + "}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{" + base, "EOF while parsing an object"},
      {"{" + base + "} x", "trailing characters at line 1 column"},
      {"{" + base + "}\n \t\r\n", ""},
      {"[\"w\", \"a\", null, null, null, null, \"d\"]", ""},
      {"[\"w\", \"a\", null, null, null, null]", "invalid length 6, expected struct Settings with 15 elements"},
      {"[\"w\", \"a\", null, null, null, null, \"d\", [], [], true, null, null, null, null, [], 1]",
       "invalid length 16"},
      {"\"text\"", "invalid type: string \"text\", expected struct Settings"},
      {"{" + base + R"(, "dormant": [{"id": "s", "username": "u", "webdavUrl": "w", "appUrl": "a"}]})",
       "missing field `db`"},
      {"{" + base + R"(, "dormant": [["s", null, null, null, "u", "w", "a", null, null, [], [], "x.db"]]})", ""},
      {"{" + base + R"(, "dormant": [["s", null, null, null, "u", "w", "a", null, null, [], []]]})",
       "invalid length 11, expected struct Space with 12 elements"},
      {"{\n  \"webdavUrl\": \"w\",\n  \"appUrl\": 5\n}",
       "invalid type: integer `5`, expected a string at line 3 column 13"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.text << " -> " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // The expected text is a fragment, so a case may leave out the position when it is not the
      // point. The next check still requires a position in each refusal.
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << " -> " << parsed.error();
      EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
    }
  }
}

TEST(Settings, MinimalObjectTakesDefaults) {
  auto s = parse_settings(R"({"webdavUrl": "w", "appUrl": "a", "deviceName": "d"})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->notifications);
  EXPECT_TRUE(s->forcedWritable.empty() && s->forcedReadonly.empty() && s->dormant.empty());
  EXPECT_FALSE(s->username || s->org || s->syncRoot || s->syncZone || s->spaceId || s->spaceKind || s->orgId ||
               s->spaceDb);
  // Positions stand for webdavUrl, appUrl, username, org, syncRoot, syncZone and deviceName. The
  // eight fields after them take their defaults, which is why notifications are on.
  auto seven = parse_settings(R"(["w", "a", "u", null, "/r", "/Z", "d"])");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->username, "u");
  EXPECT_EQ(seven->syncRoot, std::filesystem::path("/r"));
  EXPECT_TRUE(seven->notifications);
}

TEST(Settings, LoadFallsBackToDefaultsWithWarningOnlyForInvalidContent) {
  struct Case {
    std::optional<std::string> bytes; // nullopt: no file
    bool warned;
  };
  // A missing file and bytes that are not UTF-8 both fall back silently. Text that can be read but
  // not parsed gives a warning, and that includes an empty file and an object cut off before its
  // brace.
  const Case cases[] = {
      {std::nullopt, false},
      {std::string("\xFF\xFE{not utf8", 10), false},
      {"", true},
      {"{\"webdavUrl\": \"w\", \"appUrl\": \"a\"}", true},
      {"{\"webdavUrl\": \"w\", \"appUrl\": \"a\", \"deviceName\": \"d\"", true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::HeadlessApp app(dir.path());
    auto path = *settings_path(app.known_folders());
    if (c.bytes) write_file(path, *c.bytes);
    std::vector<std::string> lines;
    Settings loaded;
    {
      // The capture surrounds the load alone, so that lines logged while preparing the file cannot
      // be counted.
      testing::LogCapture capture;
      loaded = load_settings(app.known_folders());
      lines = capture.lines();
    }
    EXPECT_EQ(loaded, default_settings());
    ASSERT_EQ(lines.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(lines[0].find("[lodera_desktop_lib::config][WARN] settings.json illisible ("), std::string::npos);
      EXPECT_NE(lines[0].find(") — réinitialisation\n"), std::string::npos);
    }
    // Loading never rewrites the file.
    if (c.bytes) {
      EXPECT_EQ(read_file(path), *c.bytes);
    }
  }
}

TEST(Settings, LoadReadsValidFile) {
  testing::TempDir dir;
  testing::HeadlessApp app(dir.path());
  ASSERT_TRUE(save_settings(app.known_folders(), full_settings())); // creates the missing folder
  EXPECT_EQ(load_settings(app.known_folders()), full_settings());
}

TEST(Settings, OnlyARegularFileIsReadAndNothingElseHoldsTheStart) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& scratch)> make;
  };
  // Each of these could trap a plain read: opening a FIFO waits for a writer, and /dev/zero has no
  // end. The links show that it is the target that counts, not the link. Links as such are
  // accepted, as the next test shows.
  const Case cases[] = {
      {"fifo", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](auto& at, auto&) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"folder", [](auto& at, auto&) { std::filesystem::create_directory(at); }},
      {"link to a folder", [](auto& at, auto& scratch) { std::filesystem::create_directory_symlink(scratch, at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    testing::HeadlessApp app(dir.path());
    auto path = *settings_path(app.known_folders());
    std::filesystem::create_directories(path.parent_path());
    c.make(path, dir.path());
    testing::LogCapture capture;
    // On a thread of its own, so that a load that blocks fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<Settings>>();
    auto loaded = done->get_future();
    std::thread([done, folders = &app.known_folders()] { done->set_value(load_settings(*folders)); }).detach();
    // The limited wait has to come before get(), which would itself block for as long as the load
    // does.
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the load is stuck";
    EXPECT_EQ(loaded.get(), default_settings());
    // The streamed part is evaluated only when the check fails, so the first line exists whenever
    // it is indexed.
    EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0];
  }
}

TEST(Settings, ALinkToARegularFileIsRead) {
  // People keep their settings in a repository of dotfiles and link them in place.
  testing::TempDir dir;
  testing::HeadlessApp app(dir.path());
  ASSERT_TRUE(save_settings(app.known_folders(), full_settings()));
  auto path = *settings_path(app.known_folders());
  // Saving first and moving the file afterwards gives the link a target with known content.
  std::filesystem::rename(path, dir.path() / "dotfiles-settings.json");
  std::filesystem::create_symlink(dir.path() / "dotfiles-settings.json", path);
  EXPECT_EQ(load_settings(app.known_folders()), full_settings());
}

// The same fault is treated differently by direction: a save reports it with its cause, whereas a
// load has to return something and gives the defaults.
TEST(Settings, UnresolvableFolderFailsSaveAndDefaultsLoad) {
  testing::TempDir dir;
  testing::HeadlessApp app(dir.path());
  app.folders.unavailable = true;
  auto saved = save_settings(app.known_folders(), full_settings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "dossier de configuration introuvable : unknown path");
  EXPECT_EQ(load_settings(app.known_folders()), default_settings());
}

TEST(Settings, FailedWriteLeavesPreviousFileIntact) {
  if (::geteuid() == 0) {
    // Root ignores folder permissions; a full device shows the same failure.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  }
  testing::TempDir dir;
  auto folder = dir.path() / "cfg";
  auto path = folder / "settings.json";
  ASSERT_TRUE(save_settings_to(path, full_settings()));
  std::string before = read_file(path);
  Settings changed = full_settings();
  // 1 << 20 is 1,048,576 bytes, 256 times the 4096 bytes of the small file system mounted below,
  // so the new content cannot fit there.
  changed.deviceName = std::string(1 << 20, 'x');

  Result<void> result;
  if (::geteuid() == 0) {
    // A file system with no room: a tmpfs of one page.
    auto small = dir.path() / "small";
    std::filesystem::create_directories(small);
    // A non-zero status means that mounting is not permitted here, as in many containers. The test
    // is then skipped, since root has no other way to provoke the failure.
    if (std::system(("mount -t tmpfs -o size=4k tmpfs '" + small.string() + "' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a small file system here";
    }
    ASSERT_TRUE(save_settings_to(small / "settings.json", full_settings()));
    before = read_file(small / "settings.json");
    result = save_settings_to(small / "settings.json", changed);
    // Read before unmounting, because the content of a tmpfs disappears with it. The result is
    // asserted only after the unmount, so that a failed check does not leave the mount behind.
    std::string after = read_file(small / "settings.json");
    std::system(("umount '" + small.string() + "'").c_str());
    ASSERT_FALSE(result);
    EXPECT_EQ(after, before);
  } else {
    ::chmod(folder.c_str(), 0500);
    // Mode 0500 lets the owner enter and list the folder but not add or replace entries in it.
    // Write access is given back before the checks, which also allows the temporary folder to be
    // removed.
    result = save_settings_to(path, changed);
    ::chmod(folder.c_str(), 0700);
    ASSERT_FALSE(result);
    EXPECT_EQ(read_file(path), before);
  }
  EXPECT_EQ(result.error().code(), "other");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message depends on the path and the cause.
  EXPECT_EQ(result.error().message().rfind("écriture de ", 0), 0u) << result.error().message();
}

TEST(Settings, DefaultDeviceNameRule) {
  struct Case {
    std::optional<std::string> computername, hostname, name;
    std::string expected;
  };
  // The first variable that is valid Unicode and not blank wins, in the order COMPUTERNAME,
  // HOSTNAME, NAME. Blankness ignores surrounding white space, but the chosen value is returned
  // untouched: three spaces are passed over and " portable " keeps its own. With no candidate
  // left, the fixed name is used.
  const Case cases[] = {
      {"BUREAU", "h", "n", "BUREAU"},
      {"   ", " portable ", "n", " portable "},
      {std::nullopt, std::nullopt, "nom", "nom"},
      {"", "\t", std::nullopt, "Poste de travail"},
      {"\xE3\x80\x80", std::nullopt, std::nullopt, "Poste de travail"}, // ideographic space only
      {std::string("\xFF"), "h", std::nullopt, "h"},                    // not valid Unicode
      {std::nullopt, std::nullopt, std::nullopt, "Poste de travail"},
  };
  const char* names[] = {"COMPUTERNAME", "HOSTNAME", "NAME"};
  // The environment belongs to the whole process, so the former values are kept and put back at
  // the end for the tests that follow. An empty optional records that the variable was not set.
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  for (const auto& c : cases) {
    const std::optional<std::string>* values[] = {&c.computername, &c.hostname, &c.name};
    for (int i = 0; i < 3; ++i) {
      // Variables absent from a case are removed explicitly; otherwise a value from the previous
      // case would still be seen.
      if (*values[i])
        ::setenv(names[i], (*values[i])->c_str(), 1);
      else
        ::unsetenv(names[i]);
    }
    EXPECT_EQ(default_device_name(), c.expected);
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i])
      ::setenv(names[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i]);
  }
}

TEST(Settings, InvalidUtf8PathIsASerialisationError) {
  Settings s = full_settings();
  // A POSIX path may hold any byte except zero, but 0xFF cannot occur in UTF-8, so this path has
  // no JSON form. Serialising reports it instead of writing an altered path.
  s.syncRoot = std::filesystem::path(std::string("/home/\xFF"));
  auto bytes = serialize_settings(s);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "sérialisation des réglages : path contains invalid UTF-8 characters");
}

} // namespace
} // namespace lodera::config
