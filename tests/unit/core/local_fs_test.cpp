// The real file system behind the LocalFs port, on real files in a temporary folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <tuple>

#include "core/local_fs.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

namespace lodera {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Equality of std::error_code compares the category as well as the number. make_error_code on
// std::errc gives the generic category, so an implementation that wrapped the same errno in
// std::system_category() would fail these comparisons.
std::error_code err(std::errc e) { return std::make_error_code(e); }

// Sets access and modification time alike, on the link itself when the path names one. The ASSERT
// leaves this helper, not the test that called it, so after a failure here the test still runs on.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
  timespec times[2] = {{static_cast<time_t>(seconds), nanos}, {static_cast<time_t>(seconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The 7-byte buffer makes a file longer than that take several reads: the 12 bytes of "hello,
// world" need at least two, then one that returns 0 for the end. A read error also ends the loop,
// so it shows up in the caller's comparison as text cut short.
std::string read_all(ReadableFile& file) {
  std::string out;
  char buffer[7];
  for (;;) {
    auto n = file.read(buffer);
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

// Each test gets its own fixture object, hence its own empty folder and a file system without an
// anchor from another test. The order of the fields matters: lfs binds to posix, which must come
// first, and since destruction runs backwards, posix is gone before dir is.
class PosixFsTest : public ::testing::Test {
protected:
  fs::path at(std::string_view name) const { return dir.path() / name; }
  TempDir dir;
  PosixFs posix;
  LocalFs& lfs = posix;
};

// One entry of each kind goes into the folder, so that a listing that followed links would show:
// "link" would come back as a file, and "dangling" would have nothing to describe.
TEST_F(PosixFsTest, ListReadsEachEntryWithoutFollowingLinks) {
  write_file(at("a.txt"), "hello");
  // Seconds and nanoseconds are both set to values that a freshly written file would not have by
  // chance, so a listing that dropped the fraction or mixed up the two fields fails.
  set_mtime(at("a.txt"), 1'700'000'123, 456'789);
  fs::create_directory(at("Sub"));
  fs::create_symlink(at("a.txt"), at("link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this name survives only if names are passed
  // on as raw bytes. The space after them also ends the hex escape.
  write_file(at("\xff\xfe raw"), "");

  auto entries = lfs.list(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  std::map<std::string, FileInfo> by_name;
  for (const auto& e : *entries) by_name[e.name] = e.info;
  // Six names were made, so "." and ".." must not be reported. The count has to be checked before
  // the lookups below, because operator[] would add a default entry for a name that is absent.
  ASSERT_EQ(by_name.size(), 6u);
  const FileInfo& a = by_name["a.txt"];
  EXPECT_EQ(std::tuple(a.kind, a.size, a.mtime, a.mtime_ns), std::tuple(FileKind::File, 5u, 1'700'000'123, 456'789));
  struct stat st {};
  ASSERT_EQ(::lstat(at("a.txt").c_str(), &st), 0);
  // FileInfo carries the permission bits without the file type: a regular file with st_mode
  // 0100644 gives 0644 after the mask 07777. The raw lstat call is the independent source for the
  // values a test cannot choose, such as inode and change time.
  EXPECT_EQ(std::tuple(a.device, a.inode, a.mode, a.ctime, a.ctime_ns),
            std::tuple(std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), unsigned(st.st_mode & 07777),
                       std::int64_t(st.st_ctim.tv_sec), std::int64_t(st.st_ctim.tv_nsec)));
  EXPECT_EQ(by_name["Sub"].kind, FileKind::Folder);
  EXPECT_EQ(by_name["link"].kind, FileKind::Link);
  EXPECT_EQ(by_name["dangling"].kind, FileKind::Link);
  EXPECT_EQ(by_name["pipe"].kind, FileKind::Other);
  EXPECT_EQ(by_name["\xff\xfe raw"].kind, FileKind::File);

  EXPECT_EQ(lfs.list(at("missing")).error(), err(std::errc::no_such_file_or_directory));
  EXPECT_EQ(lfs.list(at("a.txt")).error(), err(std::errc::not_a_directory));
}

// Both calls are put to the same two links. For the dangling one the difference is success against
// failure: lstat describes the link, stat looks for its target and finds none.
TEST_F(PosixFsTest, StatFollowsLinksAndLstatDoesNot) {
  write_file(at("a.txt"), "hello");
  fs::create_symlink(at("a.txt"), at("link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  EXPECT_EQ(lfs.stat(at("link"))->kind, FileKind::File);
  // The 5 is the length of "hello" in the target. The size of the link itself would be the length
  // of the path it holds.
  EXPECT_EQ(lfs.stat(at("link"))->size, 5u);
  EXPECT_EQ(lfs.lstat(at("link"))->kind, FileKind::Link);
  EXPECT_EQ(lfs.lstat(at("dangling"))->kind, FileKind::Link);
  EXPECT_EQ(lfs.stat(at("dangling")).error(), err(std::errc::no_such_file_or_directory));
  EXPECT_EQ(lfs.lstat(at("none")).error(), err(std::errc::no_such_file_or_directory));
}

// Opening succeeds for a regular file reached by its own name, and every other kind in the table
// gets an error of its own, so a caller can tell a link from a folder or a missing file.
TEST_F(PosixFsTest, OpenReadTakesOnlyRegularFilesAndNeverBlocks) {
  write_file(at("a.txt"), "hello, world");
  auto file = lfs.open_read(at("a.txt"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(read_all(**file), "hello, world");
  EXPECT_EQ((*file)->info()->size, 12u);

  fs::create_symlink(at("a.txt"), at("link"));
  fs::create_directory(at("Sub"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  // The link points to a.txt, which was just opened without trouble, so its refusal is due to the
  // link alone and not to the target.
  const std::pair<const char*, std::errc> refused[] = {
      {"link", std::errc::too_many_symbolic_link_levels},
      {"Sub", std::errc::is_a_directory},
      {"pipe", std::errc::invalid_argument}, // a FIFO without a writer would block a plain open
      {"none", std::errc::no_such_file_or_directory},
  };
  for (const auto& [name, expected] : refused) {
    auto opened = lfs.open_read(at(name));
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), err(expected)) << name;
  }
}

TEST_F(PosixFsTest, CreateMakesANewFileOnlyAndNeverWritesThroughALink) {
  // Whatever stands at the name already belongs to someone else: never opened.
  write_file(at("taken"), "someone's half-written download");
  // An existing file is an error, not something to truncate or append to; the content read back
  // afterwards proves it was not touched.
  EXPECT_EQ(lfs.create(at("taken")).error(), err(std::errc::file_exists));
  EXPECT_EQ(read_file(at("taken")), "someone's half-written download");

  auto file = lfs.create(at("part"));
  ASSERT_TRUE(file);
  auto made = (*file)->info();
  ASSERT_TRUE(made);
  // Equal inodes show that the open handle and the name refer to the same file.
  EXPECT_EQ(made->inode, lfs.lstat(at("part"))->inode);
  // The file becomes read-only before a byte is written. The appends below still work because
  // permissions are checked when a file is opened, not at each write through an open descriptor.
  ASSERT_TRUE((*file)->set_mode(0444));
  EXPECT_EQ(lfs.lstat(at("part"))->mode, 0444u);
  ASSERT_TRUE((*file)->append("new"));
  // An empty append succeeds and adds nothing, so callers need not test for empty chunks.
  ASSERT_TRUE((*file)->append(""));
  ASSERT_TRUE((*file)->sync());
  ASSERT_TRUE((*file)->close());
  // A closed handle remembers that it is closed: a second close and a late append both report a
  // bad descriptor, and neither reaches the file, which still reads "new" below.
  EXPECT_EQ((*file)->close().error(), err(std::errc::bad_file_descriptor));
  EXPECT_EQ((*file)->append("x").error(), err(std::errc::bad_file_descriptor));
  EXPECT_EQ(read_file(at("part")), "new");

  TempDir elsewhere;
  write_file(elsewhere.path() / "precious", "family papers");
  // The link's target exists and could be written, so an open that followed the link would damage
  // it. The link itself counts as the existing file.
  fs::create_symlink(elsewhere.path() / "precious", at("planted"));
  EXPECT_EQ(lfs.create(at("planted")).error(), err(std::errc::file_exists));
  EXPECT_EQ(read_file(elsewhere.path() / "precious"), "family papers");

  // A FIFO in the way fails at once instead of waiting for a reader.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  EXPECT_FALSE(lfs.create(at("pipe")));
  // A missing parent folder is reported, not created; make_folders has to come first.
  EXPECT_EQ(lfs.create(at("none/part")).error(), err(std::errc::no_such_file_or_directory));
}

TEST_F(PosixFsTest, ReplaceAtomicallyLeavesTheNewBytesAndNoTemporary) {
  ASSERT_TRUE(lfs.replace_atomically(at("settings.json"), "first"));
  EXPECT_EQ(read_file(at("settings.json")), "first");
  // The second write replaces a shorter file with 100,000 bytes, which covers the case of an
  // existing target and of content well beyond a few bytes.
  ASSERT_TRUE(lfs.replace_atomically(at("settings.json"), std::string(100'000, 'z')));
  EXPECT_EQ(read_file(at("settings.json")), std::string(100'000, 'z'));
  struct stat st {};
  ASSERT_EQ(::stat(at("settings.json").c_str(), &st), 0);
  // The finished file must be readable by group and others, whatever mode a temporary had while it
  // was being written.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A link in the target's place is replaced itself; what it pointed to is untouched.
  TempDir elsewhere;
  write_file(elsewhere.path() / "precious", "family papers");
  fs::create_symlink(elsewhere.path() / "precious", at("marker"));
  ASSERT_TRUE(lfs.replace_atomically(at("marker"), "mine"));
  EXPECT_FALSE(fs::is_symlink(at("marker")));
  EXPECT_EQ(read_file(at("marker")), "mine");
  EXPECT_EQ(read_file(elsewhere.path() / "precious"), "family papers");

  // Failures leave the target as it was and no temporary behind.
  fs::create_directory(at("Sub"));
  // A folder in the target's place cannot be replaced by a file. This failure comes at a point
  // where a temporary may already exist, which is why the names are compared below.
  EXPECT_EQ(lfs.replace_atomically(at("Sub"), "x").error(), err(std::errc::is_a_directory));
  EXPECT_EQ(lfs.replace_atomically(at("none/x"), "x").error(), err(std::errc::no_such_file_or_directory));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  // The folder is compared as a whole set of names, so a leftover temporary fails the test
  // whatever it is called.
  EXPECT_EQ(names, (std::set<std::string>{"settings.json", "marker", "Sub"}));
}

// The content "A" is followed through the moves: refused at b, moved from a to c, then from c over
// b. With Replace::No a taken target leaves both files as they were.
TEST_F(PosixFsTest, RenameWithoutReplaceRefusesAnExistingTarget) {
  write_file(at("a"), "A");
  write_file(at("b"), "B");
  EXPECT_EQ(lfs.rename(at("a"), at("b"), Replace::No).error(), err(std::errc::file_exists));
  EXPECT_EQ(read_file(at("a")), "A");
  EXPECT_EQ(read_file(at("b")), "B");
  ASSERT_TRUE(lfs.rename(at("a"), at("c"), Replace::No));
  EXPECT_FALSE(fs::exists(at("a")));
  ASSERT_TRUE(lfs.rename(at("c"), at("b"), Replace::Yes));
  EXPECT_EQ(read_file(at("b")), "A");
  EXPECT_EQ(lfs.rename(at("none"), at("d"), Replace::No).error(), err(std::errc::no_such_file_or_directory));
}

// Each removal is tried on the wrong kind first and must leave it in place. A link counts as a
// file even when it leads to a folder, and removing it leaves its target alone.
TEST_F(PosixFsTest, RemovalsTakeOnlyTheirOwnKind) {
  write_file(at("file"), "F");
  fs::create_directories(at("full/inner"));
  fs::create_directory(at("empty"));
  TempDir elsewhere;
  write_file(elsewhere.path() / "precious", "P");
  fs::create_symlink(elsewhere.path() / "precious", at("link"));
  fs::create_symlink(elsewhere.path(), at("folder-link"));

  EXPECT_EQ(lfs.remove_folder(at("file")).error(), err(std::errc::not_a_directory));
  EXPECT_EQ(read_file(at("file")), "F");
  // The folder is not emptied on the caller's behalf. Just the failure is checked, since POSIX
  // allows more than one error code for a folder that is not empty.
  EXPECT_FALSE(lfs.remove_folder(at("full")));
  EXPECT_TRUE(fs::exists(at("full/inner")));
  EXPECT_EQ(lfs.remove_folder(at("folder-link")).error(), err(std::errc::not_a_directory));
  ASSERT_TRUE(lfs.remove_folder(at("empty")));
  EXPECT_EQ(lfs.remove_folder(at("empty")).error(), err(std::errc::no_such_file_or_directory));

  EXPECT_FALSE(lfs.remove_file(at("full")));
  EXPECT_TRUE(fs::exists(at("full")));
  ASSERT_TRUE(lfs.remove_file(at("link")));
  ASSERT_TRUE(lfs.remove_file(at("folder-link")));
  EXPECT_EQ(read_file(elsewhere.path() / "precious"), "P");
  ASSERT_TRUE(lfs.remove_file(at("file")));
  EXPECT_EQ(lfs.remove_file(at("file")).error(), err(std::errc::no_such_file_or_directory));
}

// Asking again for folders that exist is a success, so callers need no check beforehand.
TEST_F(PosixFsTest, MakeFoldersCreatesParentsAndAcceptsExistingFolders) {
  ASSERT_TRUE(lfs.make_folders(at("a/b/c")));
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  ASSERT_TRUE(lfs.make_folders(at("a/b/c")));
  // With a trailing slash the last component of a std::filesystem::path is empty; it must not be
  // taken for one more folder to make.
  ASSERT_TRUE(lfs.make_folders(at("a/b/")));
  write_file(at("file"), "F");
  // The error tells where the file stands in the way: file_exists when it is the last component,
  // not_a_directory when it is used as a parent.
  EXPECT_EQ(lfs.make_folders(at("file")).error(), err(std::errc::file_exists));
  EXPECT_EQ(lfs.make_folders(at("file/sub")).error(), err(std::errc::not_a_directory));
  EXPECT_EQ(read_file(at("file")), "F");

  ASSERT_TRUE(lfs.sync_folder(at("a")));
  EXPECT_EQ(lfs.sync_folder(at("none")).error(), err(std::errc::no_such_file_or_directory));
}

// With an anchor set, paths below the root are resolved from the folder that was anchored, and a
// link met on the way is an error. The stages depend on each other: normal use first, then a
// folder swapped for a link, then the root itself moved, and at last the anchor changed and
// dropped.
TEST_F(PosixFsTest, AnchoredCallsBelowTheRootNeverGoThroughALink) {
  const fs::path root = at("root");
  fs::create_directories(root / "sub/d");
  write_file(root / "sub/x", "mine");
  write_file(root / "y0", "y0");
  ASSERT_TRUE(lfs.anchor(root));

  // Below the root everything works as by path.
  ASSERT_TRUE(lfs.make_folders(root / "a/b"));
  ASSERT_TRUE(lfs.make_folders(root / "a/b/"));
  // The returned handle is dropped at once; the empty file stays, as the refused second create
  // shows.
  ASSERT_TRUE(lfs.create(root / "a/b/f"));
  EXPECT_EQ(lfs.create(root / "a/b/f").error(), err(std::errc::file_exists));
  ASSERT_TRUE(lfs.rename(root / "a/b/f", root / "a/g", Replace::No));
  // Within one folder, each rename form as across folders.
  ASSERT_TRUE(lfs.make_folders(root / "w"));
  write_file(root / "w/h", "H");
  write_file(root / "w/i", "I");
  EXPECT_EQ(lfs.rename(root / "w/h", root / "w/i", Replace::No).error(), err(std::errc::file_exists));
  ASSERT_TRUE(lfs.rename(root / "w/h", root / "w/j", Replace::No));
  // Exchange swaps two existing names: i held "I" and j held "H", afterwards i holds "H" and j
  // "I". The move with Replace::Yes then puts "I" back at i and leaves no j.
  ASSERT_TRUE(lfs.rename(root / "w/j", root / "w/i", Replace::Exchange));
  EXPECT_EQ(read_file(root / "w/i"), "H");
  EXPECT_EQ(read_file(root / "w/j"), "I");
  ASSERT_TRUE(lfs.rename(root / "w/j", root / "w/i", Replace::Yes));
  EXPECT_EQ(read_file(root / "w/i"), "I");
  EXPECT_FALSE(fs::exists(root / "w/h"));
  EXPECT_FALSE(fs::exists(root / "w/j"));
  ASSERT_TRUE(lfs.sync_folder(root / "a"));
  ASSERT_TRUE(lfs.open_read(root / "a/g"));
  ASSERT_TRUE(lfs.remove_file(root / "a/g"));
  // This works because the rename and removal above have emptied a/b.
  ASSERT_TRUE(lfs.remove_folder(root / "a/b"));
  write_file(root / "file", "F");
  EXPECT_EQ(lfs.make_folders(root / "file").error(), err(std::errc::file_exists));
  EXPECT_EQ(lfs.make_folders(root / "file/sub").error(), err(std::errc::not_a_directory));

  // The folder "sub" replaced by a link: no call goes through it.
  TempDir elsewhere;
  write_file(elsewhere.path() / "x", "theirs");
  // The outside folder holds the same names, x and d, as the one it takes the place of. A call
  // that went through the link would therefore succeed and do harm, not fail for lack of a file.
  fs::create_directory(elsewhere.path() / "d");
  fs::rename(root / "sub", root / "sub-old");
  fs::create_directory_symlink(elsewhere.path(), root / "sub");
  const auto loop = err(std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(lfs.create(root / "sub/new").error(), loop);
  EXPECT_EQ(lfs.open_read(root / "sub/x").error(), loop);
  // The link is tried as the source's parent, as the target's parent, for an exchange, and as the
  // parent of both, because the two sides of a rename are resolved separately.
  EXPECT_EQ(lfs.rename(root / "sub/x", root / "y", Replace::Yes).error(), loop);
  EXPECT_EQ(lfs.rename(root / "y0", root / "sub/y", Replace::No).error(), loop);
  EXPECT_EQ(lfs.rename(root / "y0", root / "sub/x", Replace::Exchange).error(), loop);
  EXPECT_EQ(lfs.rename(root / "sub/x", root / "sub/z", Replace::No).error(), loop);
  // A link where a new file is made is never written through.
  fs::create_symlink(elsewhere.path() / "x", root / "to-x");
  EXPECT_EQ(lfs.create(root / "to-x").error(), err(std::errc::file_exists));
  EXPECT_EQ(lfs.remove_file(root / "sub/x").error(), loop);
  EXPECT_EQ(lfs.remove_folder(root / "sub/d").error(), loop);
  EXPECT_EQ(lfs.make_folders(root / "sub/d2").error(), loop);
  // Here the link is the last component itself, and in the next call it is a parent; both are
  // refused.
  EXPECT_EQ(lfs.sync_folder(root / "sub").error(), loop);
  EXPECT_EQ(lfs.sync_folder(root / "sub/d").error(), loop);
  EXPECT_EQ(read_file(elsewhere.path() / "x"), "theirs");
  EXPECT_TRUE(fs::is_directory(elsewhere.path() / "d"));
  EXPECT_FALSE(fs::exists(elsewhere.path() / "new"));
  EXPECT_FALSE(fs::exists(elsewhere.path() / "d2"));
  // The refused renames that named y0 as their source have left it where it was.
  EXPECT_EQ(read_file(root / "y0"), "y0");

  // The root itself replaced after the anchor: writes go on into the folder anchored.
  fs::rename(root, at("root-moved"));
  fs::create_directory(root);
  // The path text now names the new, empty folder, yet the file lands in the moved one: the anchor
  // holds on to the folder, not to its name.
  ASSERT_TRUE(lfs.create(root / "z"));
  EXPECT_TRUE(fs::exists(at("root-moved/z")));
  EXPECT_FALSE(fs::exists(root / "z"));

  // A root that is itself a link is followed, once.
  fs::create_directory_symlink(at("root-moved"), at("root-link"));
  // A second anchor takes the place of the first without dropping it beforehand.
  ASSERT_TRUE(lfs.anchor(at("root-link")));
  ASSERT_TRUE(lfs.make_folders(at("root-link/c")));
  EXPECT_TRUE(fs::is_directory(at("root-moved/c")));

  // Dropped: paths are taken as they stand again.
  ASSERT_TRUE(lfs.anchor({}));
  // The same path as before now leads to the new folder. It is still free there, because the
  // earlier z went into root-moved.
  ASSERT_TRUE(lfs.create(root / "z"));
  EXPECT_TRUE(fs::exists(root / "z"));
}

} // namespace
} // namespace lodera
