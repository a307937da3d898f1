// Local paths of remote paths, conflict copy names and progress reporting.

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "sync/conflict_names.hpp"
#include "sync/transfer.hpp"

namespace lodera::sync {
namespace {

namespace fs = std::filesystem;

// A trailing "/" is accepted on the zone and on the path, but an empty, "." or ".." segment inside
// is refused, even for /Docs/a/../b, which would stay in the zone. The zone must end on a whole
// segment, so /DocsX is outside /Docs. Characters such as ":" and "\" are ordinary in a name here
// and come through unchanged.
TEST(MapSyncPath, MapsPathsBelowTheZoneOnly) {
  const fs::path root = "/home/u/Lodera";
  struct Case {
    const char* zone;
    const char* path;
    std::optional<fs::path> local; // none: refused
    const char* error = "";
  };
  const Case cases[] = {
      {"/Docs", "/Docs/a/b.txt", root / "a" / "b.txt"},
      {"/Docs", "/Docs", root},
      {"/Docs", "/Docs/", root},
      {"/Docs/", "/Docs/a", root / "a"}, // stored zone with a trailing "/"
      {"/", "/a/b", root / "a" / "b"},   // the root zone
      {"/Docs", "/Docs/Réunion 10:30.txt", root / "Réunion 10:30.txt"},
      {"/Docs", "/Docs/a\\b", root / "a\\b"},
      {"/Docs", "/Docs/a/", root / "a"},
      {"/Docs", "/Other/x", std::nullopt, "Réponse WebDAV illisible : chemin hors de « /Docs » : /Other/x"},
      {"/Docs", "/DocsX/y", std::nullopt, "Réponse WebDAV illisible : chemin hors de « /Docs » : /DocsX/y"},
      {"/Docs", "/Docs/a/../b", std::nullopt, "Réponse WebDAV illisible : chemin distant invalide : /Docs/a/../b"},
      {"/Docs", "/Docs/..", std::nullopt, "Réponse WebDAV illisible : chemin distant invalide : /Docs/.."},
      {"/Docs", "/Docs/./a", std::nullopt, "Réponse WebDAV illisible : chemin distant invalide : /Docs/./a"},
      {"/Docs", "/Docs//a", std::nullopt, "Réponse WebDAV illisible : chemin distant invalide : /Docs//a"},
  };
  for (const auto& c : cases) {
    auto got = map_sync_path(root, c.zone, c.path);
    if (c.local) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, *c.local) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().kind(), ErrorKind::Protocol) << c.path;
      EXPECT_EQ(got.error().message(), c.error) << c.path;
    }
  }
  // The length is given because the name holds a NUL byte. Built from the bare literal, the view
  // would stop after 7 characters and test the valid path /Docs/a instead.
  auto nul = map_sync_path(root, "/Docs", std::string_view("/Docs/a\0b", 9));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), ErrorKind::Protocol);
}

// The mark goes before the last extension only, and a leading dot does not start one, so .env is
// all stem. The number defaults to 1, which is not written; from 2 on it follows the mark.
TEST(ConflictCopy, Names) {
  EXPECT_EQ(conflict_copy_name("rapport.pdf", "PC-Salon", "2024-05-17 14h05"),
            "rapport (conflit PC-Salon 2024-05-17 14h05).pdf");
  EXPECT_EQ(conflict_copy_name(".env", "p", "d"), ".env (conflit p d)");
  EXPECT_EQ(conflict_copy_name("archive.tar.gz", "p", "d"), "archive.tar (conflit p d).gz");
  EXPECT_EQ(conflict_copy_name("README", "p", "d"), "README (conflit p d)");
  EXPECT_EQ(conflict_copy_name("rapport.pdf", "p", "d", 2), "rapport (conflit p d) (2).pdf");
  EXPECT_EQ(conflict_copy_name("README", "p", "d", 3), "README (conflit p d) (3)");
}

TEST(ConflictCopy, LongNamesAreCutToFitOneFileName) {
  // A copy name longer than a file name may be can be neither put aside nor sent up:
  // the stem gives way, on a character boundary, and the mark and extension stay whole.
  std::string accents;
  // Each letter is two bytes in UTF-8: 250 bytes, 254 with the extension. The mark takes 36 bytes
  // and ".odt" 4, leaving 215 of 255 for the stem, an odd number, so at most 214 can be used
  // without splitting a letter.
  for (int i = 0; i < 125; ++i) accents += "\xc3\xa9";
  const std::string mark = " (conflit PC-Salon 2024-05-17 14h05)";
  struct Case {
    std::string name;
    std::string ends_with;
  };
  // The last name is a short stem with an extension of 253 bytes, too long to keep whole beside
  // the mark. It is cut as if it were all stem, hence a tail of the mark alone.
  for (const auto& [name, tail] : std::vector<Case>{{std::string(250, 'n') + ".pdf", mark + ".pdf"},
                                                    {accents + ".odt", mark + ".odt"},
                                                    {std::string(255, 'r'), mark},
                                                    {"a." + std::string(252, 'x'), mark}}) {
    for (unsigned number : {1u, 2u}) {
      std::string copy = conflict_copy_name(name, "PC-Salon", "2024-05-17 14h05", number);
      EXPECT_LE(copy.size(), 255u) << name;
      EXPECT_TRUE(is_valid_utf8(copy)) << name;
      // The number stands between the mark and the extension: cutting the mark off `tail` leaves
      // ".pdf", giving the mark, " (2)", then ".pdf". Where the tail is the mark alone, the number
      // ends the name.
      std::string expected_tail =
          number == 1 ? tail : (tail == mark ? mark + " (2)" : mark + " (2)" + tail.substr(mark.size()));
      EXPECT_TRUE(copy.ends_with(expected_tail)) << copy;
      EXPECT_EQ(copy.substr(0, 20), name.substr(0, 20));
    }
  }
  // A name that fits keeps its stem whole.
  EXPECT_EQ(conflict_copy_name(std::string(200, 'k') + ".pdf", "p", "d"), std::string(200, 'k') + " (conflit p d).pdf");
}

// Each forbidden character becomes one "-", so the seven after the x give seven dashes. Blanks at
// both ends are removed, the no-break and ideographic spaces among them, and a name with nothing
// left falls back to "poste".
TEST(ConflictCopy, DeviceNames) {
  EXPECT_EQ(clean_device_name("PC:Salon"), "PC-Salon");
  EXPECT_EQ(clean_device_name(" a/b "), "a-b");
  EXPECT_EQ(clean_device_name("   "), "poste");
  EXPECT_EQ(clean_device_name(""), "poste");
  EXPECT_EQ(clean_device_name("\xC2\xA0x\\*?\"<>|\xE3\x80\x80"), "x-------");
  EXPECT_EQ(clean_device_name("Été"), "Été");
}

TEST(ConflictCopy, DateIsLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied before TZ is changed, since setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  // 2024-05-17 12:05 UTC is 14h05 in Paris (summer time).
  EXPECT_EQ(conflict_date(1715947500), "2024-05-17 14h05");
  // TZ belongs to the whole process, so it is put back for the tests that follow. A variable that
  // was absent is removed, because an empty TZ is not the same as none.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// Keeps the progress reports in order and ignores activities. The lock covers the appends; the
// tests read `seen` directly once their calls have returned.
struct Recorder final : SyncEvents {
  std::mutex mutex;
  std::vector<SyncProgress> seen;
  void activity(const Activity&) override {}
  void progress(const SyncProgress& p) override {
    std::lock_guard lock(mutex);
    seen.push_back(p);
  }
};

struct MemoryFile final : ReadableFile {
  std::string bytes;
  std::size_t at = 0;
  explicit MemoryFile(std::string b) : bytes(std::move(b)) {}
  FsResult<std::size_t> read(std::span<char> buffer) override {
    // `at` never passes the end, so the subtraction cannot wrap; at the end it gives 0, which a
    // reader takes as end of file.
    std::size_t n = std::min(buffer.size(), bytes.size() - at);
    std::copy_n(bytes.data() + at, n, buffer.data());
    at += n;
    return n;
  }
  FsResult<FileInfo> info() override { return FileInfo{FileKind::File, bytes.size(), 0, 0}; }
};

// The buffer is larger than a chunk, so the stream itself must limit what it hands out. At 4096
// bytes a chunk is about 0.4 % of the file: the first one reports 0 %, and no percentage is
// skipped on the way to 100.
TEST(Progress, UploadReportsOncePerPercentInChunksOf4096) {
  auto events = std::make_shared<Recorder>();
  const std::size_t size = 1'000'000;
  ProgressStream stream("f", events, size, std::make_shared<MemoryFile>(std::string(size, 'x')));
  std::vector<char> buffer(65536);
  std::uint64_t total = 0;
  while (true) {
    auto n = stream.next(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    EXPECT_LE(*n, kUploadChunk);
    total += *n;
  }
  EXPECT_EQ(total, size);
  ASSERT_EQ(events->seen.size(), 101u); // 0 % to 100 %
  EXPECT_EQ(events->seen.back(), (SyncProgress{"f", TransferDirection::Up, size, size}));
}

// Stands for a file that grew after its size was taken: 50 bytes to read, 10 announced. A request
// body must match its announced length, so the stream ends at 10 and then answers 0.
TEST(Progress, UploadNeverSendsMoreThanTheLengthItAnnounced) {
  auto events = std::make_shared<Recorder>();
  ProgressStream stream("f", events, 10, std::make_shared<MemoryFile>(std::string(50, 'x')));
  std::vector<char> buffer(100);
  auto n = stream.next(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(*stream.next(buffer), 0u);
}

// With a size of 0 there is no percentage to work out; the first read is already the end.
TEST(Progress, EmptyUploadReportsNothing) {
  auto events = std::make_shared<Recorder>();
  ProgressStream stream("f", events, 0, std::make_shared<MemoryFile>(""));
  std::vector<char> buffer(10);
  EXPECT_EQ(*stream.next(buffer), 0u);
  EXPECT_TRUE(events->seen.empty());
}

TEST(Progress, DownloadWithoutLengthReportsTheFirstChunkOnly) {
  auto events = std::make_shared<Recorder>();
  DownloadMeter meter("f", events);
  meter(100, std::nullopt);
  meter(200, std::nullopt);
  ASSERT_EQ(events->seen.size(), 1u);
  EXPECT_EQ(events->seen[0], (SyncProgress{"f", TransferDirection::Down, 100, std::nullopt}));

  auto counted = std::make_shared<Recorder>();
  DownloadMeter percent("g", counted);
  // Each step is 1 % of the total and the first call is already at 1 %, so there are 100 reports
  // here, where the upload, starting at 0 %, gives 101.
  for (std::uint64_t done = 1000; done <= 100000; done += 1000) percent(done, 100000);
  EXPECT_EQ(counted->seen.size(), 100u); // 1 % to 100 %, one each
}

} // namespace
} // namespace lodera::sync
