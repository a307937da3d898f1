#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "composition/app_state.hpp"
#include "files.hpp"
#include "sync/owner.hpp"
#include "temp_dir.hpp"

namespace lodera::sync {
namespace {

using testing::TempDir;

using testing::read_file;
using testing::write_file;

const Owner kOwner{"marie@example.org", "https://dav.lodera.example", "/Maison", "ba7816bf8f01cfea"};

TEST(OwnerFingerprint, FirstEightBytesOfSha256) {
  EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(fingerprint(""), "e3b0c44298fc1c14");
  EXPECT_EQ(fingerprint("jeton-é"), fingerprint("jeton-é"));
  EXPECT_NE(fingerprint("jeton-1"), fingerprint("jeton-2"));
}

// The exact bytes of a marker, kept as a golden file. Set LODERA_REGENERATE_GOLDEN=1 to
// rewrite it after an intended change.
TEST(OwnerMarker, WriterMatchesTheGoldenFile) {
  Owner odd{"é\"quote\\slash/\x01\x1f\x7f", "https://h\b\t\n\f\r", "/Zone 🏠", "0123456789abcdef"};
  auto text = owner_marker_text(odd);
  ASSERT_TRUE(text);
  testing::expect_golden("owner-marker.golden", *text);
  // And it reads back as itself.
  EXPECT_EQ(parse_owner_marker(*text), odd);

  auto plain = owner_marker_text(kOwner);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{\n  \"user\": \"marie@example.org\",\n  \"host\": \"https://dav.lodera.example\",\n"
                    "  \"zone\": \"/Maison\",\n  \"credential\": \"ba7816bf8f01cfea\"\n}");

  auto bad = owner_marker_text({"a\xff", "h", "z", "c"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(bad.error().message().starts_with("marqueur de propriétaire : ")) << bad.error().message();
}

TEST(OwnerMarker, ReaderAcceptance) {
  const Owner abcd{"a", "b", "c", "d"};
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"user":"a","host":"b","zone":"c","credential":"d"})", true},
      {" \t\r\n{\"credential\":\"d\",\"zone\":\"c\",\"host\":\"b\",\"user\":\"a\"} \n", true},
      {R"({"user":"a","host":"b","extra":{"x":[1,null]},"zone":"c","credential":"d","more":null})", true},
      {R"({"user":"a","host":"b","zone":"c","credential":"d","extra":1,"extra":2})", true},
      {R"(["a","b","c","d"])", true},
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF{\"user\":\"a\",\"host\":\"b\",\"zone\":\"c\",\"credential\":\"d\"}", false},
      {R"({"user":"a","host":"b","zone":"c","credential":"d")", false},
      {R"({"user":"a","host":"b","zone":null,"credential":"d"})", false},
      {R"({"user":"a","host":"b","zone":3,"credential":"d"})", false},
      {R"({"user":"a","host":"b","credential":"d"})", false},
      {R"({"user":"a","user":"a","host":"b","zone":"c","credential":"d"})", false},
      {R"({"user":"a","host":"b","zone":"c","credential":"d"} x)", false},
      {R"({"user":"a","host":"b","zone":"c","credential":"d"}{})", false},
      {R"(["a","b","c"])", false},
      {R"(["a","b","c","d","e"])", false},
      {R"(["a","b",null,"d"])", false},
      {R"("a")", false},
      {"{\"user\":\"a\xff\",\"host\":\"b\",\"zone\":\"c\",\"credential\":\"d\"}", false},
      {R"({"User":"a","host":"b","zone":"c","credential":"d"})", false},
  };
  for (const auto& c : cases) {
    auto owner = parse_owner_marker(c.text);
    EXPECT_EQ(owner.has_value(), c.accepted) << c.text;
    if (owner && c.accepted) {
      EXPECT_EQ(*owner, abcd) << c.text;
    }
  }
}

TEST(OwnerMarker, ReadingNeverFails) {
  TempDir dir;
  EXPECT_FALSE(read_owner_marker(dir.path() / "missing"));
  EXPECT_FALSE(read_owner_marker(dir.path()));
  std::filesystem::create_directory(dir.path() / ".lodera-owner");
  EXPECT_FALSE(read_owner_marker(dir.path()));
  // A FIFO in the marker's place must not hang the reader.
  TempDir fifo_dir;
  ASSERT_EQ(::mkfifo((fifo_dir.path() / ".lodera-owner").c_str(), 0600), 0);
  EXPECT_FALSE(read_owner_marker(fifo_dir.path()));
}

TEST(OwnerMarkerStep, WritesWhenMissingThenAcceptsOnlyTheSameOwner) {
  TempDir dir;
  auto marker = dir.path() / ".lodera-owner";
  ASSERT_TRUE(ensure_owner_marker(dir.path(), kOwner));
  EXPECT_EQ(read_file(marker), *owner_marker_text(kOwner));
  ASSERT_TRUE(ensure_owner_marker(dir.path(), kOwner));

  struct Case {
    Owner run;
    const char* why;
  };
  const Case cases[] = {
      {{"Marie@example.org", kOwner.host, kOwner.zone, kOwner.credential}, "user differs in letter case"},
      {{kOwner.user, "https://dav.lodera.example/", kOwner.zone, kOwner.credential}, "host"},
      {{kOwner.user, kOwner.host, "/Travail", kOwner.credential}, "zone"},
      {{kOwner.user, kOwner.host, kOwner.zone, fingerprint("nouveau jeton")}, "new token"},
  };
  for (const auto& c : cases) {
    auto refused = ensure_owner_marker(dir.path(), c.run);
    ASSERT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error().kind(), ErrorKind::WrongOwner);
    EXPECT_EQ(refused.error().message(),
              "Ce dossier tient le miroir d'un autre compte (marie@example.org · /Maison). Rien n'a été envoyé ni "
              "supprimé. Pour le reprendre pour ce compte-ci, cliquez « Changer de dossier… » et re-choisissez-le.");
    EXPECT_EQ(read_file(marker), *owner_marker_text(kOwner)) << c.why;
  }
}

TEST(OwnerMarkerStep, HostKeepsNoUserInformationAndOlderMarkersStillMatch) {
  const Owner with_password{kOwner.user, "https://marie:mot/de?passe@dav.lodera.example:8443/dav", kOwner.zone,
                            kOwner.credential};
  const Owner with_login{kOwner.user, "https://marie:motdepasse@dav.lodera.example/dav", kOwner.zone,
                         kOwner.credential};
  const Owner bare{kOwner.user, "https://dav.lodera.example/dav", kOwner.zone, kOwner.credential};

  // Written now: the host without the user information, whatever it holds.
  for (const Owner* run : {&with_login, &with_password}) {
    TempDir dir;
    ASSERT_TRUE(ensure_owner_marker(dir.path(), *run));
    const std::string written = read_file(dir.path() / ".lodera-owner");
    EXPECT_EQ(written.find("motdepasse"), std::string::npos) << written;
    EXPECT_EQ(written.find("passe"), std::string::npos) << written;
    EXPECT_EQ(written.find("marie:"), std::string::npos) << written;
  }
  {
    TempDir dir;
    ASSERT_TRUE(ensure_owner_marker(dir.path(), with_login));
    EXPECT_EQ(read_owner_marker(dir.path())->host, "https://dav.lodera.example/dav");
    ASSERT_TRUE(ensure_owner_marker(dir.path(), bare)) << "the same server without a login in its address";
  }

  // Written by an earlier release, with the user information: the same server matches,
  // with or without it, and the marker is left as it was; another server does not.
  TempDir dir;
  const std::string older = "{\n  \"user\": \"marie@example.org\",\n  \"host\": "
                            "\"https://marie:motdepasse@dav.lodera.example/dav\",\n  \"zone\": \"/Maison\",\n  "
                            "\"credential\": \"ba7816bf8f01cfea\"\n}";
  write_file(dir.path() / ".lodera-owner", older);
  EXPECT_TRUE(ensure_owner_marker(dir.path(), bare));
  EXPECT_TRUE(ensure_owner_marker(dir.path(), with_login));
  EXPECT_EQ(read_file(dir.path() / ".lodera-owner"), older);
  const Owner elsewhere{kOwner.user, "https://marie:motdepasse@autre.example/dav", kOwner.zone, kOwner.credential};
  auto refused = ensure_owner_marker(dir.path(), elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::WrongOwner);
}

TEST(OwnerMarkerStep, DamagedMarkerIsReplaced) {
  for (std::string damaged :
       {"", "{\"user\":\"x\"", "\xEF\xBB\xBF{}", R"({"user":"a","host":"b","zone":null,"credential":"d"})"}) {
    TempDir dir;
    write_file(dir.path() / ".lodera-owner", std::string(4000, ' ') + damaged);
    ASSERT_TRUE(ensure_owner_marker(dir.path(), kOwner)) << damaged;
    EXPECT_EQ(read_file(dir.path() / ".lodera-owner"), *owner_marker_text(kOwner)) << damaged;
  }
}

TEST(OwnerMarkerStep, WriteFailuresNameTheMarker) {
  TempDir dir;
  auto missing = dir.path() / "gone";
  auto failed = ensure_owner_marker(missing, kOwner);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Other);
  EXPECT_EQ(failed.error().message(),
            "écriture de " + (missing / ".lodera-owner").string() + " : No such file or directory");
}

TEST(OwnerMarkerStep, NeverWritesThroughALinkInItsPlace) {
  TempDir dir;
  TempDir elsewhere;
  auto target = elsewhere.path() / "precious.txt";
  write_file(target, "family papers");
  std::filesystem::create_symlink(target, dir.path() / ".lodera-owner");
  EXPECT_FALSE(ensure_owner_marker(dir.path(), kOwner));
  EXPECT_EQ(read_file(target), "family papers");

  // A dangling link must not create its target either.
  TempDir other;
  auto absent = elsewhere.path() / "created-by-link";
  std::filesystem::create_symlink(absent, other.path() / ".lodera-owner");
  EXPECT_FALSE(ensure_owner_marker(other.path(), kOwner));
  EXPECT_FALSE(std::filesystem::exists(absent));

  // A FIFO in its place fails instead of hanging.
  TempDir fifo_dir;
  ASSERT_EQ(::mkfifo((fifo_dir.path() / ".lodera-owner").c_str(), 0600), 0);
  EXPECT_FALSE(ensure_owner_marker(fifo_dir.path(), kOwner));
}

TEST(OwnerFolderChoice, AcceptsOnlyTheSameUserAndToken) {
  TempDir unmarked;
  EXPECT_TRUE(check_folder_owner(unmarked.path(), std::nullopt));

  TempDir marked;
  Owner owner{"marie", "https://old.example", "/Maison", fingerprint("jeton-1")};
  write_file(marked.path() / ".lodera-owner", *owner_marker_text(owner));
  const std::string refusal =
      "Ce dossier tient déjà le miroir d'un autre compte (marie · /Maison). Ses fichiers seraient envoyés dans le "
      "drive de ce compte-ci. Choisissez un autre dossier, ou confirmez.";
  struct Case {
    std::optional<Account> account;
    bool accepted;
  };
  const Case cases[] = {
      {Account{"marie", "jeton-1"}, true}, // host and zone are not compared
      {Account{"Marie", "jeton-1"}, false},
      {Account{"marie", "jeton-2"}, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto checked = check_folder_owner(marked.path(), c.account);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), ErrorKind::WrongOwner);
      EXPECT_EQ(checked.error().message(), refusal);
    }
  }

  // Through AppState: no client installed means no account.
  AppState state(config::Settings{}, std::nullopt, state::StateDb());
  EXPECT_TRUE(check_folder_choice(state, unmarked.path()));
  EXPECT_FALSE(check_folder_choice(state, marked.path()));
  *state.dav_client.lock() = webdav::DavClient{"https://old.example", "marie", "jeton-1", nullptr};
  EXPECT_TRUE(check_folder_choice(state, marked.path()));
}

} // namespace
} // namespace lodera::sync
