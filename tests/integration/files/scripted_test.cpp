// The frame of the file commands (arguments, no account, NUL in a path) and the mapping
// of statuses, against a scripted server that answers what a test asks for and records
// every request.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/fd_io.hpp"
#include "files/download.hpp"
#include "files/preview.hpp"
#include "files/preview_cache.hpp"
#include "sync/transfer.hpp"

#include "exfat_mount.hpp"
#include "files.hpp"
#include "files_fixture.hpp"
#include "log_capture.hpp"
#include "log_messages.hpp"
#include "scripted_http.hpp"

namespace lodera::testing {
namespace {

using Reply = ScriptedHttp::Reply;
using namespace std::string_literals;

// Builds a reply with no extra headers. The body defaults to empty, which is enough for the tests
// where the code alone decides the answer.
Reply status(int code, std::string_view reason, std::string_view body = "") {
  return Reply::make(code, reason, {}, body);
}

// Joins ready-made response fragments under one root. The D prefix is declared here alone, so a
// fragment parses only inside this envelope, and nothing is escaped on the way in.
std::string multistatus(const std::vector<std::string>& responses) {
  std::string xml = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
  for (const auto& r : responses) xml += r;
  return xml + "</D:multistatus>";
}

// The href goes in verbatim, so the caller passes it already percent-encoded. An empty date or
// name leaves its element out altogether, which lets a test send an entry without that property
// instead of one with an empty value.
std::string file_response(std::string_view href, std::string_view size, std::string_view date = "",
                          std::string_view name = "") {
  std::string out = "<D:response><D:href>" + std::string(href) + "</D:href><D:propstat><D:prop><D:resourcetype/>";
  out += "<D:getcontentlength>" + std::string(size) + "</D:getcontentlength>";
  if (!date.empty()) out += "<D:getlastmodified>" + std::string(date) + "</D:getlastmodified>";
  if (!name.empty()) out += "<D:displayname>" + std::string(name) + "</D:displayname>";
  return out + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// A collection carries neither a length nor a date, which is why a listing is expected to answer
// null for both.
std::string folder_response(std::string_view href) {
  return "<D:response><D:href>" + std::string(href) +
         "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// A mirror of the zone "/Docs" in a folder of its own, holding one file.
struct Mirror {
  // Must stay declared before root: members are initialised in declaration order and root's
  // initialiser reads this path.
  TempDir local;
  std::filesystem::path root = local.path() / "Coffre";
  config::Settings settings = config::default_settings();
  // Creating the file's parent also creates root itself, since the file lies below it. The stream
  // is a temporary, so the content is flushed and closed before the constructor returns. No sync
  // row is written here; a test that needs the file to count as mirrored calls record_mirrored
  // itself.
  Mirror(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories((root / file).parent_path());
    std::ofstream(root / file) << content;
    settings.syncRoot = root;
    settings.syncZone = "/Docs";
  }
};

TEST(FileCommandFrame, ArgumentsAreReadBeforeTheBodyAndNoAccountSendsNothing) {
  // The 500 is a tripwire: a command that did reach the server would answer something other than
  // the expected text, and the request would show up in the record checked at the end.
  ScriptedHttp server([](const ScriptedHttp::Request&) { return status(500, "Internal Server Error"); });
  FilesApp files(server.base_url(), "alice", "jeton", config::default_settings(), /*connected=*/false);
  const std::string not_connected = error_json(AppError::not_connected());
  struct Case {
    std::string command;
    nlohmann::json args;
    // Whether the call is expected to succeed. The json field then holds the value, and otherwise
    // the error, so both outcomes go through the same comparison.
    bool resolved;
    std::string json;
  };
  // The key and the command each appear twice in the message, in the order key, command, command,
  // key. For list_dir and path it reads: invalid args `path` for command `list_dir`: command
  // list_dir missing required key path.
  auto missing = [](std::string_view command, std::string_view key) {
    return json_string(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                   command, command, key));
  };
  // The text says "an integer", so it fits only cases that pass a number such as 5 where a string
  // belongs.
  auto mistyped = [](std::string_view command, std::string_view key) {
    return json_string(
        fmt::format("invalid args `{}` for command `{}`: invalid type: an integer, expected a string", key, command));
  };
  std::vector<Case> cases;
  for (std::string command :
       {"list_dir", "create_folder", "delete_entry", "download_file", "open_file", "preview_file"}) {
    // There is no account in this test either, so getting the argument error here shows that
    // arguments are read before the connection is checked.
    cases.push_back({command, nlohmann::json::object(), false, missing(command, "path")});
    cases.push_back({command, {{"path", 5}}, false, mistyped(command, "path")});
  }
  cases.push_back({"rename_entry", {{"to", "/b"}}, false, missing("rename_entry", "from")});
  // The first argument is valid, so the error has to name the second one.
  cases.push_back({"rename_entry", {{"from", "/a"}, {"to", 5}}, false, mistyped("rename_entry", "to")});
  cases.push_back({"upload_file", {{"localPath", "/tmp/x"}}, false, missing("upload_file", "folder")});
  cases.push_back({"upload_file", {{"folder", "/"}, {"localPath", 5}}, false, mistyped("upload_file", "localPath")});
  // Two things yield to the missing account here: an unknown extra key, which is ignored, and a
  // NUL in the path, which is refused as such only when connected. The s suffix on the literal is
  // needed, as a plain C string would end at the NUL and test another path.
  for (std::string command : {"list_dir", "create_folder", "delete_entry", "download_file", "open_file"}) {
    cases.push_back({command, {{"path", "/Docs/a.pdf"}, {"autre", 1}}, false, not_connected});
    cases.push_back({command, {{"path", "/Docs/a\0.pdf"s}}, false, not_connected});
  }
  // The path needs a previewable extension to get as far as the account check; with an unsupported
  // one the command answers earlier, as the cases below show.
  cases.push_back({"preview_file", {{"path", "/Docs/a.pdf"}}, false, not_connected});
  cases.push_back({"preview_file", {{"path", "/Docs/a\0.pdf"s}}, false, not_connected});
  cases.push_back({"rename_entry", {{"from", "/a"}, {"to", "/b"}}, false, not_connected});
  cases.push_back({"rename_entry", {{"from", "/a\0"s}, {"to", "/b"}}, false, not_connected});
  // The local file does not exist, yet the answer is about the account: the file is not opened
  // before the connection is checked.
  cases.push_back({"upload_file", {{"folder", "/Docs"}, {"localPath", "/nulle/part/a.pdf"}}, false, not_connected});
  cases.push_back({"upload_file", {{"folder", "/Docs\0"s}, {"localPath", "/nulle/part/a.pdf"}}, false, not_connected});
  // Answered before the account is looked at.
  cases.push_back({"preview_file", {{"path", "/Docs/notes"}}, true, R"({"kind":"unsupported"})"});
  cases.push_back({"preview_file", {{"path", "/Docs/archive.tar.gz"}}, true, R"({"kind":"unsupported"})"});
  // The extension is taken from the whole string, past the NUL. Read as a C string the path would
  // end in .pdf and pass for a previewable file.
  cases.push_back({"preview_file", {{"path", "/Docs/a.pdf\0.exe"s}}, true, R"({"kind":"unsupported"})"});
  // None of these local paths ends in a usable file name, so there is nothing to name the remote
  // file after. They are refused even with no account, unlike the well-formed local path above.
  for (std::string bad : {"", ".", "/", "/d/..", "//"})
    cases.push_back({"upload_file",
                     {{"folder", "/Docs"}, {"localPath", bad}},
                     false,
                     error_json(AppError::other("Chemin de fichier invalide : " + bad))});

  for (const auto& c : cases) {
    Answer got = files.call(c.command, c.args);
    EXPECT_EQ(got.ok(), c.resolved) << c.command << " " << c.args.dump();
    EXPECT_EQ(got.json, c.json) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(FileCommandFrame, ANulInAnyPathIsRefusedBeforeAnyRequest) {
  // Answers success to everything, so a command that let a cut path through would look as if it
  // had worked instead of failing for some other reason.
  ScriptedHttp server([](const ScriptedHttp::Request&) { return status(201, "Created"); });
  // The mirror holds the file the system would find if the path were cut at the NUL.
  Mirror mirror("a.txt", "a");
  const auto& root = mirror.root;
  const auto& settings = mirror.settings;
  FilesApp files(server.base_url(), "alice", "jeton", settings);
  // Cut at the NUL this becomes /Docs/a.txt, which is exactly the file the mirror holds. The
  // extension after the NUL is a supported one, so the preview does not stop at "unsupported"
  // before it checks the path.
  const std::string bad = "/Docs/a.txt\0.pdf"s;
  // The message shows the NUL as a backslash and a zero, two printable characters, so the text
  // itself holds no raw NUL.
  const std::string refused = error_json(AppError::other("Chemin invalide (caractère nul) : /Docs/a.txt\\0.pdf"));
  for (std::string command :
       {"list_dir", "create_folder", "delete_entry", "download_file", "open_file", "preview_file"})
    EXPECT_EQ(files.call(command, {{"path", bad}}).json, refused) << command;
  // Each end of the rename is tried with the other one valid, so checking a single argument would
  // not pass.
  EXPECT_EQ(files.call("rename_entry", {{"from", "/a"}, {"to", bad}}).json, refused);
  EXPECT_EQ(files.call("rename_entry", {{"from", bad}, {"to", "/b"}}).json, refused);
  EXPECT_EQ(files.call("upload_file", {{"folder", bad}, {"localPath", "/etc/hostname"}}).json, refused);
  // An extension outside the table is answered as such, whatever else the path holds.
  EXPECT_EQ(files.call("preview_file", {{"path", "/Docs/a.pdf\0.exe"s}}).json, R"({"kind":"unsupported"})");
  // The local path would be cut at the NUL and another file sent.
  EXPECT_EQ(files.call("upload_file", {{"folder", "/Docs"}, {"localPath", "/etc/hostname\0.pdf"s}}).json,
            error_json(AppError::other("Chemin de fichier invalide : /etc/hostname\\0.pdf")));
  // Together these three cover the possible side effects: nothing sent, nothing opened, and the
  // file that the cut path would have reached still intact.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(files.app.opener_fake.opened.empty());
  EXPECT_EQ(read_file(root / "a.txt"), "a");
}

TEST(FileCommandStatuses, EachRemoteCommandMapsTheServersStatus) {
  struct Case {
    std::string command;
    nlohmann::json args;
    int status;
    std::string reason;
    std::string json;
  };
  // A success answers null, and the same 2xx rule covers the odd 299 with an empty reason. The
  // listing is stricter: it needs a body to read, so a 204 is a protocol error although it is a
  // 2xx.
  const std::vector<Case> cases = {
      {"create_folder", {{"path", "/Docs/Neuf"}}, 201, "Created", "null"},
      {"create_folder", {{"path", "/Docs"}}, 405, "Method Not Allowed", error_json(AppError::already_exists())},
      {"create_folder", {{"path", "/Absent/Neuf"}}, 409, "Conflict", error_json(AppError::missing_parent())},
      {"delete_entry", {{"path", "/Docs/a"}}, 204, "No Content", "null"},
      {"delete_entry", {{"path", "/Docs/absent"}}, 404, "Not Found", error_json(AppError::not_found())},
      {"delete_entry", {{"path", "/Docs/a"}}, 423, "Locked", error_json(AppError::locked())},
      {"rename_entry", {{"from", "/Docs/a"}, {"to", "/Docs/b"}}, 201, "Created", "null"},
      {"rename_entry",
       {{"from", "/Docs/a"}, {"to", "/Docs/b"}},
       412,
       "Precondition Failed",
       error_json(AppError::already_exists())},
      {"rename_entry", {{"from", "/Docs/a"}, {"to", "/Docs/b"}}, 299, "", "null"},
      {"list_dir",
       {{"path", "/Docs"}},
       204,
       "No Content",
       error_json(AppError::protocol("PROPFIND a répondu 204 No Content au lieu de 207"))},
      {"list_dir", {{"path", "/Docs"}}, 401, "Unauthorized", error_json(AppError::unauthorized())},
      {"list_dir", {{"path", "/Docs"}}, 507, "Insufficient Storage", error_json(AppError::quota_exceeded())},
      {"list_dir", {{"path", "/Docs"}}, 500, "Internal Server Error", error_json(AppError::http(500))},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, so the request count starts at zero. The handler captures the
    // case by reference, which holds because the server dies at the end of the same iteration. The
    // body is noise that must not change the answer.
    ScriptedHttp server([&](const ScriptedHttp::Request&) { return status(c.status, c.reason, "<corps ignoré/>"); });
    FilesApp files(server.base_url());
    EXPECT_EQ(files.call(c.command, c.args).json, c.json) << c.command << " " << c.status;
    // Exactly one request, for the failures too: a 423, 500 or 507 is reported at once and not
    // tried again.
    EXPECT_EQ(server.requests().size(), 1u) << c.command << " " << c.status;
  }
}

TEST(FileCommandStatuses, RenameNeverOverwritesAndNamesTheTargetByItsFullAddress) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return status(412, "Precondition Failed"); });
  FilesApp files(server.base_url());
  // The names mix accents, a space and a hash, the characters that go wrong if either address is
  // left unencoded.
  EXPECT_EQ(files.call("rename_entry", {{"from", "/Docs/été 1.pdf"}, {"to", "/Docs/Été #2.pdf"}}).json,
            error_json(AppError::already_exists()));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "MOVE");
  EXPECT_EQ(requests[0].target, "/Docs/%C3%A9t%C3%A9%201.pdf");
  // With F a WebDAV server must answer 412 when the target exists. Without the header the default
  // is T, and the existing file would be replaced.
  EXPECT_EQ(requests[0].header("Overwrite"), "F");
  // The destination is a full address, encoded like the request target. The hash has to become
  // %23, or everything after it would be read as a fragment. The capital É gives %C3%89 where the
  // small é gives %C3%A9.
  EXPECT_EQ(requests[0].header("Destination"), server.base_url() + "/Docs/%C3%89t%C3%A9%20%232.pdf");
}

TEST(ListDir, AnswersTheDisplayOrderAndWarnsOnceAboutDuplicates) {
  // The first entry is the folder itself, which a depth 1 listing includes and the answer must
  // leave out. The path b.txt comes three times, dated at 10 s, at 30 s and not at all. The entry
  // autre carries a display name that differs from the last part of its path.
  const std::string body = multistatus({
      folder_response("/Docs/"),
      file_response("/Docs/b.txt", "3", "Mon, 01 Jan 2024 00:00:10 GMT"),
      file_response("/Docs/b.txt", "4", "Mon, 01 Jan 2024 00:00:30 GMT"),
      file_response("/Docs/b.txt", "5"),
      file_response("/Docs/A.txt", "1"),
      file_response("/Docs/%C3%89t%C3%A9.pdf", "2"),
      file_response("/Docs/z%C3%A8bre.pdf", "2"),
      file_response("/Docs/autre", "9", "", "0-premier"),
      folder_response("/Docs/Z/"),
  });
  // A 200 is accepted like a 207 as long as the body is a multistatus document.
  for (int code : {207, 200}) {
    ScriptedHttp server([&](const ScriptedHttp::Request&) {
      return Reply::make(code, code == 207 ? "Multi-Status" : "OK", {{"Content-Type", "application/xml"}}, body);
    });
    FilesApp files(server.base_url());
    LogCapture capture;
    Answer got = files.call("list_dir", {{"path", "/Docs/"}});
    ASSERT_TRUE(got.ok()) << got.json;
    // The ordered variant keeps the keys as they came, so the dumps below also check the order of
    // the fields.
    auto list = nlohmann::ordered_json::parse(got.json);
    std::vector<std::string> order;
    for (const auto& entry : list) order.push_back(entry["path"].get<std::string>());
    // The folder comes first although its name is Z. The entry autre precedes A.txt because it is
    // sorted by its display name 0-premier. Été comes after zèbre: the accented capital is not
    // sorted as an E.
    EXPECT_EQ(order, (std::vector<std::string>{"/Docs/Z", "/Docs/autre", "/Docs/A.txt", "/Docs/b.txt",
                                               "/Docs/zèbre.pdf", "/Docs/Été.pdf"}));
    EXPECT_EQ(list[0].dump(), R"({"path":"/Docs/Z","name":"Z","isDir":true,"size":null,"lastModified":null})");
    // The most recent of the three duplicates wins, neither the first nor the last received: size
    // 4, and 1704067230, which is 1704067200 for midnight on 1 January 2024 plus 30 seconds.
    EXPECT_EQ(list[3].dump(),
              R"({"path":"/Docs/b.txt","name":"b.txt","isDir":false,"size":4,"lastModified":1704067230})");
    auto warnings = capture.matching("[lodera_desktop_lib::commands][WARN]");
    // Two entries were dropped but there is a single warning, which carries the count.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(log_messages(warnings)[0],
              "/Docs/ : 2 entrées en double renvoyées par le serveur (même chemin) — ignorées");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Depth 1 asks for the folder and its direct children, not the whole tree below it.
    EXPECT_EQ(requests[0].header("Depth"), "1");
  }
}

// The server lists only the folder itself. The empty path stands for the root, so the entry "/"
// has to be recognised as the folder asked for and left out, without being counted as a duplicate.
TEST(ListDir, AnEmptyFolderIsAnEmptyArrayAndNoWarning) {
  ScriptedHttp server([](const ScriptedHttp::Request&) {
    return Reply::make(207, "Multi-Status", {}, multistatus({folder_response("/")}));
  });
  FilesApp files(server.base_url());
  LogCapture capture;
  EXPECT_EQ(files.call("list_dir", {{"path", ""}}).json, "[]");
  EXPECT_TRUE(capture.matching("WARN").empty());
}

TEST(Upload, SendsTheAnnouncedLengthAndNothingForWhatIsNotAFile) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return status(201, "Created"); });
  FilesApp files(server.base_url());
  const auto folder = files.dir.path() / "local";
  std::filesystem::create_directories(folder / "dossier");
  // Opening the stream already creates the file; nothing is written, so it stays at zero bytes.
  std::ofstream(folder / "vide.txt", std::ios::binary).flush();
  const std::string big(10000, 'x');
  std::ofstream(folder / "gros.bin", std::ios::binary) << big;
  const auto fifo = folder / "tube";
  // Opening a FIFO for reading normally blocks until a writer appears. An upload that opened it
  // like a plain file would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The folder is given once with a trailing slash and once as the bare root. Both must join with
  // exactly one slash before the name.
  EXPECT_EQ(files.call("upload_file", {{"folder", "/Docs/"}, {"localPath", (folder / "vide.txt").string()}}).json,
            json_string("/Docs/vide.txt"));
  EXPECT_EQ(files.call("upload_file", {{"folder", "/"}, {"localPath", (folder / "gros.bin").string()}}).json,
            json_string("/gros.bin"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  // An empty file still announces its length explicitly, instead of sending a PUT without one.
  EXPECT_EQ(requests[0].header("Content-Length"), "0");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].target, "/gros.bin");
  EXPECT_EQ(requests[1].header("Content-Length"), "10000");
  EXPECT_EQ(requests[1].body, big);

  // The first two texts are the system's own wording. The third is the command's, because opening
  // a FIFO is no error for the system.
  const std::vector<std::pair<std::filesystem::path, std::string>> unreadable = {
      {folder / "absent.pdf", "No such file or directory"},
      {folder / "dossier", "Is a directory"},
      {fifo, "pas un fichier ordinaire"},
  };
  for (const auto& [path, text] : unreadable) {
    EXPECT_EQ(files.call("upload_file", {{"folder", "/Docs"}, {"localPath", path.string()}}).json,
              error_json(AppError::other("lecture de " + path.string() + " : " + text)))
        << path;
  }
  // The count is still that of the two good uploads: the local file is checked before anything is
  // sent, so no empty or partial file appears on the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Download, ABodyThatBreaksOffLeavesNeitherAFinalNorAPartFile) {
  const std::string body(200000, 'n');
  ScriptedHttp server([&](const ScriptedHttp::Request& request) {
    // Only the preview asks for the properties first. It is told 200000 bytes, the full size of
    // the body that is then cut at 50000.
    if (request.method == "PROPFIND")
      return Reply::make(207, "Multi-Status", {}, multistatus({file_response(request.target, "200000")}));
    return Reply::cut(200, "OK", {}, body, 50000);
  });
  Mirror mirror("rapport.pdf", "ancien");
  const auto& root = mirror.root;
  const auto& settings = mirror.settings;
  FilesApp files(server.base_url(), "alice", "jeton", settings);

  Answer got = files.call("download_file", {{"path", "/Docs/rapport.pdf"}});
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(nlohmann::json::parse(got.json)["code"], "network") << got.json;
  // The old content survives because the new bytes go to a part file first and replace the target
  // only once they are complete.
  EXPECT_EQ(read_file(root / "rapport.pdf"), "ancien");
  EXPECT_FALSE(std::filesystem::exists(root / "rapport.pdf.lodera-part"));

  // The same for a preview: nothing is left in the cache.
  got = files.call("preview_file", {{"path", "/Autre/notes.txt"}});
  EXPECT_EQ(nlohmann::json::parse(got.json)["code"], "network") << got.json;
  // The cache folder must exist before it is tested for being empty, since is_empty throws on a
  // missing path. It also shows that the preview got as far as preparing its cache.
  ASSERT_TRUE(std::filesystem::exists(files.apercu()));
  EXPECT_TRUE(std::filesystem::is_empty(files.apercu()));
  // One GET for the download, then a PROPFIND and a GET for the preview.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(Download, AnsweredPathsThatNameAFolderWriteNothing) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply::make(200, "OK", {}, "<html/>"); });
  TempDir local;
  const auto root = local.path() / "Coffre";
  std::filesystem::create_directories(root / "sous");
  config::Settings settings = config::default_settings();
  settings.syncRoot = root;
  FilesApp files(server.base_url(), "alice", "jeton", settings);
  // Each destination is root joined with the last part of the remote path, so "/Docs/" gives root
  // with a trailing slash and "/Docs/.." gives the parent of root. The error quotes that path as
  // it was built, not normalised.
  const std::vector<std::pair<std::string, std::filesystem::path>> cases = {
      {"/Docs/", root / ""}, {"/Docs/.", root / "."}, {"/Docs/..", root / ".."}, {"/Docs/sous", root / "sous"}};
  for (const auto& [remote, destination] : cases) {
    EXPECT_EQ(files.call("download_file", {{"path", remote}}).json,
              error_json(AppError::other("écriture de " + destination.string() + " : Is a directory")))
        << remote;
  }
  EXPECT_EQ(server.requests().size(), cases.size()) << "the GET goes first";
  std::vector<std::string> names;
  // The folder still holds nothing but sous, so no part file was left beside or inside the folders
  // that refused the write.
  for (const auto& entry : std::filesystem::directory_iterator(root)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"sous"});
  EXPECT_TRUE(std::filesystem::is_empty(root / "sous"));
}

TEST(Download, AReplacedFileKeepsItsPrivacyButNeverAnExecuteBit) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply::make(200, "OK", {}, "nouveau"); });
  TempDir local;
  const auto root = local.path() / "Coffre";
  std::filesystem::create_directories(root);
  config::Settings settings = config::default_settings();
  settings.syncRoot = root;
  settings.syncZone = "/Docs";
  FilesApp files(server.base_url(), "alice", "jeton", settings);
  // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
  // process, and a file created in between would ignore the user's mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    std::string name;
    // The mode of the existing file. It is set with chmod below, because the mode given by
    // creating the file would depend on the mask.
    std::optional<mode_t> before; // none: no file there yet
    mode_t after;
  };
  // A replaced file keeps its read and write bits, so 0600 does not widen and 0664 does not
  // narrow. The execute bits go: 0755 without 0111 is 0644. A new file follows the mask: with 077
  // it would be 0600.
  const std::vector<Case> cases = {
      {"prive.pdf", 0600, 0600},
      {"groupe.pdf", 0640, 0640},
      {"partage.pdf", 0664, 0664},
      {"script.sh", 0755, 0644},
      {"neuf.pdf", std::nullopt, 0644 & ~mask},
  };
  for (const auto& c : cases) {
    const auto path = root / c.name;
    if (c.before) {
      std::ofstream(path) << "ancien";
      ASSERT_EQ(::chmod(path.c_str(), *c.before), 0);
      // Makes the file count as a copy the sync placed, which the download may replace. Without
      // the row it would be taken for the user's own document and the download would land beside
      // it.
      files.record_mirrored(path, "/Docs/" + c.name);
    }
    EXPECT_EQ(files.call("download_file", {{"path", "/Docs/" + c.name}}).json, json_string(path.string()));
    EXPECT_EQ(read_file(path), "nouveau") << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask 07777 drops the file type bits and keeps setuid, setgid and sticky, so none of
    // those may appear either.
    EXPECT_EQ(info.st_mode & 07777, c.after) << c.name;
  }
}

TEST(Download, ANameTooLongForItsPartSuffixIsStillWritten) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply::make(200, "OK", {}, "contenu"); });
  TempDir local;
  const auto root = local.path() / "Coffre";
  std::filesystem::create_directories(root);
  config::Settings settings = config::default_settings();
  settings.syncRoot = root;
  FilesApp files(server.base_url(), "alice", "jeton", settings);
  // 255 bytes is the longest name the file system takes; the suffix would not fit behind it.
  for (std::size_t length : {243u, 244u, 255u}) {
    const std::string name = std::string(length - 4, 'r') + ".pdf";
    EXPECT_EQ(files.call("download_file", {{"path", "/Docs/" + name}}).json, json_string((root / name).string()))
        << length;
    EXPECT_EQ(read_file(root / name), "contenu") << length;
    // The server gives the same reply to every request, so a PROPFIND gets plain text instead of
    // XML; the preview must still succeed. Its answer points into the cache, although root now
    // holds a file of the same name.
    EXPECT_EQ(files.call("preview_file", {{"path", "/Docs/" + name}}).json,
              nlohmann::ordered_json({{"kind", "ready"}, {"path", (files.apercu() / name).string()}, {"media", "pdf"}})
                  .dump())
        << length;
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root)) left.push_back(entry.path().filename());
  for (const auto& entry : std::filesystem::directory_iterator(files.apercu())) left.push_back(entry.path().filename());
  // Three names in root and three in the cache; any further file would be a part file left behind.
  EXPECT_EQ(left.size(), 6u) << "no part file is left";
}

// Lists one level only. The result is a set because the order of a directory listing is
// unspecified, so tests can compare it whole and catch extra files as well as missing ones.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A part file the command did not create is never written through, replaced or removed:
// the sync's own, open for a download of the same file, and a user's own file that bears
// a part name, whether the command's download succeeds or breaks off.
TEST(Download, PartFilesItDidNotCreateAreLeftAlone) {
  // Written by the test between calls and read by the server's handler while a call is running,
  // hence atomic.
  std::atomic<bool> cut_short{false};
  ScriptedHttp server([&](const ScriptedHttp::Request&) {
    if (cut_short) return Reply::cut(200, "OK", {}, std::string(100000, 'n'), 1000);
    return Reply::make(200, "OK", {}, "nouveau");
  });
  Mirror mirror("rapport.pdf", "ancien");
  FilesApp in_mirror(server.base_url(), "alice", "jeton", mirror.settings);
  // Lets the download replace the old copy in place instead of landing beside it, so the final
  // name and the part files are both in play.
  in_mirror.record_mirrored(mirror.root / "rapport.pdf", "/Docs/rapport.pdf");
  const auto syncs_part = sync::part_path_of(mirror.root / "rapport.pdf");
  write_file(syncs_part, "moitié");
  // Keeps the part file open for writing until the test ends, as a sync in the middle of its
  // download would.
  OwnedFd held(::open(syncs_part.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  // The inode is remembered because content alone is not enough: a part file that was removed and
  // written again with the same text would still read the same.
  struct stat before {};
  ASSERT_EQ(::stat(syncs_part.c_str(), &before), 0);

  // This one has no mirror, so its downloads go to the user's download folder.
  FilesApp in_downloads(server.base_url());
  const auto users_part = in_downloads.downloads() / "rapport.pdf.lodera-part";
  write_file(users_part, "à moi");

  // The order matters: the successful round puts "nouveau" in place, and the cut round must then
  // leave that same text there. The checks below can therefore be identical for both.
  for (bool cut : {false, true}) {
    cut_short = cut;
    EXPECT_EQ(in_mirror.call("download_file", {{"path", "/Docs/rapport.pdf"}}).ok(), !cut) << cut;
    EXPECT_EQ(in_downloads.call("download_file", {{"path", "/Docs/rapport.pdf"}}).ok(), !cut) << cut;
    EXPECT_EQ(read_file(mirror.root / "rapport.pdf"), "nouveau");
    EXPECT_EQ(read_file(in_downloads.downloads() / "rapport.pdf"), "nouveau");
    struct stat after {};
    ASSERT_EQ(::stat(syncs_part.c_str(), &after), 0) << cut;
    EXPECT_EQ(after.st_ino, before.st_ino) << cut;
    EXPECT_EQ(read_file(syncs_part), "moitié") << cut;
    EXPECT_EQ(read_file(users_part), "à moi") << cut;
    // Comparing the whole set also catches a part file under another name that the command made
    // for itself and forgot.
    EXPECT_EQ(names_in(mirror.root), (std::set<std::string>{"rapport.pdf", syncs_part.filename().string()})) << cut;
    EXPECT_EQ(names_in(in_downloads.downloads()), (std::set<std::string>{"rapport.pdf", "rapport.pdf.lodera-part"}))
        << cut;
  }
}

// The sync finishes its own download of the same file while the command's is half-way:
// it renames its part file into place and writes its row. The mirror moved on meanwhile,
// so the command does not put its bytes over what the sync placed: its download lands
// beside it, under a conflict copy's name, which it answers.
TEST(Download, TheSyncPlacingTheSameFileMeanwhileIsNoFailure) {
  Mirror mirror("rapport.pdf", "ancien");
  const auto target = mirror.root / "rapport.pdf";
  const auto syncs_part = sync::part_path_of(target);
  write_file(syncs_part, "version du coffre");
  // The server must exist first because FilesApp needs its address, while the handler needs the
  // app. The pointer closes that circle and is set before the first call.
  FilesApp* app = nullptr;
  ScriptedHttp server([&](const ScriptedHttp::Request&) {
    Reply reply = Reply::make(200, "OK", {}, "DEBUTFIN");
    // The reply is built for the full eight bytes and then loses its last three, so the client
    // holds DEBUT and knows that more is to come. FIN follows after the between step has run.
    reply.bytes.resize(reply.bytes.size() - 3);
    reply.trickle = {{std::chrono::milliseconds(0), "FIN"}};
    reply.between = [&] {
      // Once the command holds the first bytes in a part file, the sync renames its own.
      for (int i = 0; i < 2000; ++i) {
        bool written = false;
        // Looks for the part file that holds exactly DEBUT. The sync's own part file has the same
        // ending but other content, so it does not match. The wait is bounded at 2000 rounds of 5
        // ms, about 10 seconds.
        for (const auto& entry : std::filesystem::directory_iterator(mirror.root))
          written = written ||
                    (entry.path().filename().string().ends_with(".lodera-part") && read_file(entry.path()) == "DEBUT");
        if (written) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Replaces the target in one step, as the end of a sync's download does, and the row follows
      // at once. All this happens before the command has its last bytes.
      std::filesystem::rename(syncs_part, target);
      app->record_mirrored(target, "/Docs/rapport.pdf");
    };
    return reply;
  });
  FilesApp files(server.base_url(), "alice", "jeton", mirror.settings);
  app = &files;
  Answer got = files.call("download_file", {{"path", "/Docs/rapport.pdf"}});
  ASSERT_TRUE(got.ok()) << got.json;
  const std::filesystem::path beside = nlohmann::json::parse(got.json).get<std::string>();
  EXPECT_NE(beside, target);
  EXPECT_EQ(read_file(beside), "DEBUTFIN");
  EXPECT_EQ(read_file(target), "version du coffre");
  // The sync's part file is gone through its rename and the command's through its own placement,
  // so just the two documents remain.
  EXPECT_EQ(names_in(mirror.root), (std::set<std::string>{"rapport.pdf", beside.filename().string()}));
}

// On a USB stick's file system (no hard links, no rename flags) a download lands as on
// any disk: a new file, a replaced one, and a copy beside a document it must not replace.
TEST(Download, LandsOnAnExfatStick) {
  ExfatMount stick;
  if (!stick.mounted()) GTEST_SKIP() << stick.missing();
  ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply::make(200, "OK", {}, "du coffre"); });

  const auto root = stick.path() / "Coffre";
  std::filesystem::create_directories(root);
  config::Settings settings = config::default_settings();
  settings.syncRoot = root;
  settings.syncZone = "/Docs";
  FilesApp files(server.base_url(), "alice", "jeton", settings);
  write_file(root / "copie.pdf", "copie du coffre, ancienne");
  // The row is the only thing that sets copie.pdf apart from brouillon.pdf below: both exist, but
  // the first may be replaced and the second may not.
  files.record_mirrored(root / "copie.pdf", "/Docs/copie.pdf");
  write_file(root / "brouillon.pdf", "pas encore envoyé");

  EXPECT_EQ(files.call("download_file", {{"path", "/Docs/neuf.pdf"}}).json, json_string((root / "neuf.pdf").string()));
  EXPECT_EQ(read_file(root / "neuf.pdf"), "du coffre");
  EXPECT_EQ(files.call("download_file", {{"path", "/Docs/copie.pdf"}}).json,
            json_string((root / "copie.pdf").string()));
  EXPECT_EQ(read_file(root / "copie.pdf"), "du coffre");
  Answer beside = files.call("download_file", {{"path", "/Docs/brouillon.pdf"}});
  ASSERT_TRUE(beside.ok()) << beside.json;
  // The answer names another file than the one asked for; reading that file and the original shows
  // that the new bytes went there and the draft was kept.
  EXPECT_NE(beside.json, json_string((root / "brouillon.pdf").string()));
  EXPECT_EQ(read_file(nlohmann::json::parse(beside.json).get<std::string>()), "du coffre");
  EXPECT_EQ(read_file(root / "brouillon.pdf"), "pas encore envoyé");
  // The new file, the replaced one, the draft and the copy beside it make four.
  EXPECT_EQ(names_in(root).size(), 4u) << "no part file is left";

  // Downloads on the stick: a file of the name is replaced.
  FilesApp plain(server.base_url());
  write_file(stick.path() / "Téléchargements" / "neuf.pdf", "ancien");
  std::filesystem::create_directories(plain.downloads().parent_path());
  // The download folder becomes a link to the stick, so the command works on exFAT without knowing
  // it. The answer keeps the path through the link, while the content is checked on the stick
  // itself.
  std::filesystem::create_directory_symlink(stick.path() / "Téléchargements", plain.downloads());
  Answer replaced = plain.call("download_file", {{"path", "/Docs/neuf.pdf"}});
  EXPECT_EQ(replaced.json, json_string((plain.downloads() / "neuf.pdf").string()));
  EXPECT_EQ(read_file(stick.path() / "Téléchargements" / "neuf.pdf"), "du coffre");
  EXPECT_EQ(names_in(stick.path() / "Téléchargements").size(), 1u);
}

// A file the user may not write is not replaced: the answer is the error of opening it for
// writing, and the file stays as it was. Run as an ordinary user (root writes anything).
TEST(Download, AFileTheUserMayNotWriteIsKept) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply::make(200, "OK", {}, "nouveau"); });
  TempDir local;
  const auto folder = local.path() / "Téléchargements";
  const auto kept = folder / "lecture.pdf";
  const auto answer_file = local.path() / "réponse";
  write_file(kept, "à garder");
  ASSERT_EQ(::chmod(kept.c_str(), 0444), 0);
  // Calls the download directly and turns every outcome into text. It may run in a child process,
  // where a failed expectation would not reach the parent's test results.
  auto attempt = [&] {
    auto client = webdav::build_dav_client(server.base_url(), "alice", "jeton");
    if (!client) return std::string("no client");
    auto written = files::download_file_to(*client, "/Docs/lecture.pdf", kept);
    return written ? std::string("written") : error_json(written.error());
  };
  // Permission bits do not stop root, so the attempt has to run under another user id to mean
  // anything.
  if (::geteuid() == 0) {
    // The ordinary user owns the folder and the file, and reaches them through ours.
    ASSERT_EQ(::chmod(local.path().c_str(), 0755), 0);
    // The folder belongs to the ordinary user, who may therefore create and rename files in it.
    // Only the file's own mode stands in the way: a rename over it would succeed, so the command
    // has to try opening the file for writing.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
    // Opened before the fork, while still root. The child inherits the descriptor and can write
    // its answer, although after the change of user it could not open this 0600 file itself.
    int out = ::open(answer_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The groups go first and the user id last, because once the user id has changed the process
      // may no longer change its groups. Exit code 2 means this step failed, 3 that the answer
      // could not be written.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const std::string got = attempt();
      // The child leaves through _exit, so it runs no destructors and does not remove the
      // temporary folder or stop the server that the parent still uses.
      int error = 0;
      ::_exit(write_all(out, got, error) ? 0 : 3);
    }
    ::close(out);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Also fails when the child was killed by a signal, which would otherwise show up only as an
    // odd answer text.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    write_file(answer_file, attempt());
  }
  // The same check serves both branches, since either one leaves its answer in the file.
  EXPECT_EQ(read_file(answer_file),
            error_json(AppError::other("écriture de " + kept.string() + " : Permission denied")));
  EXPECT_EQ(read_file(kept), "à garder");
  struct stat info {};
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444u);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"lecture.pdf"});
}

// A preview download stops as soon as the body runs past the size the server announced
// for it, or past the limit when it announced none, and keeps nothing.
TEST(Preview, ABodyPastItsAnnouncedSizeOrTheLimitIsAFailedDownload) {
  struct Case {
    std::string name;
    // The size given in the PROPFIND reply; none means that the property is missing from it.
    std::optional<std::uint64_t> announced;
    std::uint64_t sent;
    bool endless; // and then the body never ends
    bool ok;
  };
  const std::uint64_t limit = files::PREVIEW_MAX_BYTES;
  // The cases sit on both sides of each bound: 10 bytes announced and 10 or 11 sent, then no size
  // and exactly the limit or one byte more. Reaching a bound is allowed, passing it is not.
  const std::vector<Case> cases = {
      {"juste.txt", 10, 10, false, true},
      {"plus.txt", 10, 11, false, false},
      {"sans-fin.txt", 10, 65536, true, false},
      {"sans-taille.pdf", std::nullopt, limit, false, true},
      {"sans-taille-trop.pdf", std::nullopt, limit + 1, false, false},
  };
  // An entry without a content length, which file_response cannot produce. It is a runtime string,
  // hence the fmt::runtime where it is used.
  const std::string prop_none = "<D:response><D:href>{}</D:href><D:propstat><D:prop><D:resourcetype/></D:prop>"
                                "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  ScriptedHttp server([&](const ScriptedHttp::Request& request) {
    // Dereferenced without checking for the end, so every path requested in this test has to be in
    // the table.
    const auto& c =
        *std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return request.target == "/Autre/" + c.name; });
    if (request.method == "PROPFIND") {
      std::string entry = c.announced ? file_response(request.target, std::to_string(*c.announced))
                                      : fmt::format(fmt::runtime(prop_none), request.target);
      return Reply::make(207, "Multi-Status", {}, multistatus({entry}));
    }
    if (!c.endless) return Reply::make(200, "OK", {}, std::string(c.sent, 'a'));
    // Without a length the body ends when the connection closes, and hang keeps it open. A client
    // that read to the end before comparing sizes would never return.
    Reply reply = Reply::make(200, "OK", {}, std::string(c.sent, 'a'), ScriptedHttp::Framing::CloseDelimited);
    reply.hang = true;
    return reply;
  });
  FilesApp files(server.base_url());
  for (const auto& c : cases) {
    Answer got = files.call("preview_file", {{"path", "/Autre/" + c.name}});
    EXPECT_EQ(got.ok(), c.ok) << c.name << " " << got.json;
    if (!c.ok) EXPECT_EQ(nlohmann::json::parse(got.json)["code"], "network") << c.name;
    EXPECT_EQ(std::filesystem::exists(files.apercu() / c.name), c.ok) << c.name;
  }
  // Besides the missing final files, this rules out part files left by the three failures.
  EXPECT_EQ(names_in(files.apercu()), (std::set<std::string>{"juste.txt", "sans-taille.pdf"}));
}

// Sets both times of a file to `age` before now.
void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{static_cast<time_t>(since), 0}, {static_cast<time_t>(since), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The cache is trimmed after each download into it, oldest first, down to its bound; a
// file handed to a viewer within the minute stays even when its times say it is old.
TEST(Preview, TheCacheIsTrimmedOldestFirstAndKeepsWhatIsInUse) {
  ScriptedHttp server([](const ScriptedHttp::Request& request) {
    if (request.method == "PROPFIND")
      return Reply::make(207, "Multi-Status", {}, multistatus({file_response(request.target, "7")}));
    return Reply::make(200, "OK", {}, "contenu");
  });
  FilesApp files(server.base_url());
  // Hands the file to a viewer, which marks it as in use. It is then given the oldest times of
  // all, so only that use can explain why it stays.
  ASSERT_TRUE(files.call("preview_file", {{"path", "/Autre/vu.pdf"}}).ok());
  age_file(files.apercu() / "vu.pdf", std::chrono::hours(5));
  // Sparse files: their sizes count, they cost no disk.
  const std::uint64_t big = 200ull * 1024 * 1024;
  for (const auto& [name, age] : std::vector<std::pair<std::string, std::chrono::seconds>>{
           {"vieux.pdf", std::chrono::hours(3)}, {"moins-vieux.pdf", std::chrono::hours(2)}}) {
    write_file(files.apercu() / name);
    std::filesystem::resize_file(files.apercu() / name, big);
    age_file(files.apercu() / name, age);
  }
  // Opening a file outside a mirror goes through the same cache, so it trims too. The order by age
  // is vu.pdf at 5 hours, vieux.pdf at 3 and moins-vieux.pdf at 2; the first is in use, so the
  // second goes.
  ASSERT_TRUE(files.call("open_file", {{"path", "/Autre/neuf.pdf"}}).ok());
  EXPECT_EQ(names_in(files.apercu()), (std::set<std::string>{"moins-vieux.pdf", "neuf.pdf", "vu.pdf"}));
  ASSERT_TRUE(files.call("preview_file", {{"path", "/Autre/autre.png"}}).ok());
  // The cache is back under its bound, so another small file is added and nothing more is removed.
  EXPECT_EQ(names_in(files.apercu()), (std::set<std::string>{"autre.png", "moins-vieux.pdf", "neuf.pdf", "vu.pdf"}));
}

TEST(OpenFile, AMirroredCopyIsOpenedInPlaceWithNoRequest) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return status(500, "Internal Server Error"); });
  Mirror mirror("a/b.pdf", "pdf");
  const auto& root = mirror.root;
  const auto& settings = mirror.settings;
  FilesApp files(server.base_url(), "alice", "jeton", settings);

  EXPECT_EQ(files.call("open_file", {{"path", "/Docs/a/b.pdf"}}).json, json_string((root / "a" / "b.pdf").string()));
  // The program gets the path inside the mirror, not a copy from the cache, so the user edits the
  // file that the sync watches over.
  EXPECT_EQ(files.app.opener_fake.opened, std::vector<std::string>{(root / "a" / "b.pdf").string()});
  EXPECT_EQ(
      files.call("preview_file", {{"path", "/Docs/a/b.pdf"}}).json,
      nlohmann::ordered_json({{"kind", "ready"}, {"path", (root / "a" / "b.pdf").string()}, {"media", "pdf"}}).dump());
  EXPECT_TRUE(server.requests().empty());

  files.app.opener_fake.failure = "aucun programme";
  EXPECT_EQ(files.call("open_file", {{"path", "/Docs/a/b.pdf"}}).json,
            error_json(AppError::other("Aucune application n'a pu ouvrir « b.pdf » : aucun programme")));
  // A system text in a Latin-1 locale still answers its own message, not an internal error.
  files.app.opener_fake.failure = "acc\xE8s refus\xE9";
  // Each of the two bytes is invalid as UTF-8 and becomes one replacement character. JSON text
  // must be valid UTF-8, so the raw bytes could not be put into the answer.
  EXPECT_EQ(files.call("open_file", {{"path", "/Docs/a/b.pdf"}}).json,
            error_json(AppError::other("Aucune application n'a pu ouvrir « b.pdf » : acc\uFFFDs refus\uFFFD")));
}

TEST(OpenFile, WithNoAccountEvenAMirroredCopyIsNotOpened) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return status(500, "Internal Server Error"); });
  Mirror mirror("b.pdf", "pdf");
  const auto& root = mirror.root;
  const auto& settings = mirror.settings;
  FilesApp files(server.base_url(), "alice", "jeton", settings, /*connected=*/false);

  // The file is there and could be opened, but the account check comes first. The download below
  // is refused on the same ground.
  EXPECT_EQ(files.call("open_file", {{"path", "/Docs/b.pdf"}}).json, error_json(AppError::not_connected()));
  EXPECT_TRUE(files.app.opener_fake.opened.empty());
  EXPECT_EQ(files.call("download_file", {{"path", "/Docs/b.pdf"}}).json, error_json(AppError::not_connected()));
  // A preview needs no account for a mirrored copy.
  EXPECT_EQ(files.call("preview_file", {{"path", "/Docs/b.pdf"}}).json,
            nlohmann::ordered_json({{"kind", "ready"}, {"path", (root / "b.pdf").string()}, {"media", "pdf"}}).dump());
  EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace lodera::testing
