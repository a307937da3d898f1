// Names and places of the single-file commands: file names, upload names, and the
// mirrored copy of a remote path.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "files/paths.hpp"
#include "temp_dir.hpp"

namespace lodera::files {
namespace {

// The name functions are checked on literal strings; local_copy_of is checked against a small
// mirror on disk, because it answers only for files that exist. The fixture builds that mirror
// anew for each test, together with the traps that must give no answer: links, and a folder that a
// careless prefix cut would hit. Each test owns its settings and may change the zone or drop the
// root without touching another.
TEST(FileNames, RemoteFileNameIsTheTextAfterTheLastSlash) {
  EXPECT_EQ(remote_file_name("/Docs/rapport.pdf"), "rapport.pdf");
  EXPECT_EQ(remote_file_name("rapport.pdf"), "rapport.pdf");
  EXPECT_EQ(remote_file_name("/Docs/"), "");
  EXPECT_EQ(remote_file_name("/zone/rapports.2024/lisezmoi"), "lisezmoi");
  EXPECT_EQ(remote_file_name(""), "");
}

TEST(FileNames, UploadNameAsLinuxReadsThePath) {
  // Slashes at the end and "." parts are passed over before the last name is taken, so "/d/."
  // gives "d". A ".." is not resolved: a path that ends in it has no name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/u/rapport.pdf", "rapport.pdf"},
      {"rapport.pdf", "rapport.pdf"},
      {"/d/", "d"},
      {"/d/.", "d"},
      {"a//b", "b"},
      {"./b", "b"},
      {"/d/a\\b.txt", "a\\b.txt"}, // a backslash is an ordinary byte here
      {"", std::nullopt},
      {".", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"..", std::nullopt},
      {"/d/..", std::nullopt},
      {"/d/../", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(upload_name(path), name) << "\"" << path << "\"";
}

TEST(FileNames, UploadRemotePathJoinsTheFolderWithOneSlash) {
  // All slashes at the end of the folder give way to a single one, so "", "/" and "///" all mean
  // the root.
  EXPECT_EQ(upload_remote_path("/Docs/", "rapport.pdf"), "/Docs/rapport.pdf");
  EXPECT_EQ(upload_remote_path("/Docs", "rapport.pdf"), "/Docs/rapport.pdf");
  EXPECT_EQ(upload_remote_path("/", "rapport.pdf"), "/rapport.pdf");
  EXPECT_EQ(upload_remote_path("", "rapport.pdf"), "/rapport.pdf");
  EXPECT_EQ(upload_remote_path("///", "rapport.pdf"), "/rapport.pdf");
}

TEST(FileNames, NulIsFoundAndShown) {
  using namespace std::string_literals;
  EXPECT_FALSE(has_nul("/Docs/a.txt"));
  // The s suffix keeps the bytes behind the NUL; a plain literal would be cut there on conversion
  // and has_nul would find nothing.
  EXPECT_TRUE(has_nul("/Docs/a.txt\0.pdf"s));
  EXPECT_EQ(show_nul("/a\0b"s), "/a\\0b");
}

class LocalCopy : public ::testing::Test {
protected:
  LocalCopy() {
    root = dir.path() / "Coffre";
    std::filesystem::create_directories(root / "a");
    // Cutting the five bytes of "/Docs" off "/Docsuments/x" leaves "uments/x". The file really
    // exists, so only a check that the zone ends at a slash can refuse that path.
    std::filesystem::create_directories(root / "uments");
    std::ofstream(root / "a" / "b.txt") << "b";
    std::ofstream(root / "uments" / "x") << "x";
    std::ofstream(root / "top.txt") << "t";
    // Sits beside a/b.txt, so that a mapping which took the backslash for a separator would return
    // the wrong file.
    std::ofstream(root / "a\\b.txt") << "backslash";
    std::filesystem::create_symlink(root / "top.txt", root / "lien.txt");
    std::filesystem::create_directories(dir.path() / "ailleurs");
    std::ofstream(dir.path() / "ailleurs" / "b.txt") << "hors du miroir";
    // The file behind the link exists under the name asked for, so a refusal comes from the link
    // and not from a missing file.
    std::filesystem::create_directory_symlink(dir.path() / "ailleurs", root / "dossier-lie");
    settings.syncRoot = root;
    settings.syncZone = "/Docs";
  }
  testing::TempDir dir;
  std::filesystem::path root;
  config::Settings settings;
};

TEST_F(LocalCopy, MapsOnlyPathsInsideTheZoneToExistingFiles) {
  using namespace std::string_literals;
  // Doubled slashes collapse, but a "." or ".." part refuses the whole path: "/Docs/./top.txt"
  // gives nothing although top.txt is there.
  const std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> cases = {
      {"/Docs/a/b.txt", root / "a" / "b.txt"},
      {"/Docs//a/b.txt", root / "a" / "b.txt"},
      {"/Docs/top.txt", root / "top.txt"},
      {"/Docs/a\\b.txt", root / "a\\b.txt"},
      {"/docs/a/b.txt", std::nullopt}, // bytes differ
      {"/Docs/a/../b.txt", std::nullopt},
      {"/Docs/./top.txt", std::nullopt},
      {"/Docs", std::nullopt}, // the folder itself
      {"/Docs/", std::nullopt},
      {"/Docs/a", std::nullopt}, // a folder
      {"/Docs/absent.txt", std::nullopt},
      {"/Documents/x", std::nullopt}, // not below "/Docs": never "uments/x"
      {"/Docsuments/x", std::nullopt},
      {"/Docs/lien.txt", std::nullopt},          // a link is never the mirrored copy
      {"/Docs/dossier-lie/b.txt", std::nullopt}, // nor a file behind a linked folder
      {"/Docs/top.txt/x", std::nullopt},         // a file is no folder
      {"/Autre/top.txt", std::nullopt},
      {"/Docs/top.txt\0.pdf"s, std::nullopt}, // the system would read it as top.txt
  };
  for (const auto& [remote, local] : cases) EXPECT_EQ(local_copy_of(settings, remote), local) << remote;
}

TEST_F(LocalCopy, ZoneWithTrailingSlashAndTheRootZone) {
  settings.syncZone = "/Docs/";
  EXPECT_EQ(local_copy_of(settings, "/Docs/top.txt"), root / "top.txt");
  // With this zone the slash is both the zone and the separator, so nothing but that one byte may
  // be cut from the remote path.
  settings.syncZone = "/";
  EXPECT_EQ(local_copy_of(settings, "/top.txt"), root / "top.txt");
  EXPECT_EQ(local_copy_of(settings, "/a/b.txt"), root / "a" / "b.txt");
}

TEST_F(LocalCopy, NoneWithoutFolderOrZone) {
  // Each copy lacks one setting only, and the path asked for is one that maps when both are set.
  auto no_root = settings;
  no_root.syncRoot.reset();
  auto no_zone = settings;
  no_zone.syncZone.reset();
  EXPECT_EQ(local_copy_of(no_root, "/Docs/top.txt"), std::nullopt);
  EXPECT_EQ(local_copy_of(no_zone, "/Docs/top.txt"), std::nullopt);
}

} // namespace
} // namespace lodera::files
