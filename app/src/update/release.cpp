/*
 * Finds, downloads, checks and installs a newer version of the running program. check_for_update
 * reads the manifest and yields a Release only for a version above the current one.
 * download_release streams the file into a temporary beside the program while hashing it, then
 * checks the signature, the ELF header and the file name in the signed comment, in that order. The
 * StagedRelease it returns owns the temporary and deletes it unless install_staged renames it over
 * the program. running_build tells which file that is: the executable itself or the AppImage
 * around it.
 */
#include "update/release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "core/fd_io.hpp"
#include "core/text.hpp"

namespace lodera::update {

namespace {

// Temporary files of earlier downloads that a crash or a power cut left beside the
// program: ".<name>.update-" and eight hex digits, a regular file of this user, not
// written for ten minutes (a live download writes at least once a minute or fails).
void sweep_stale_downloads(const std::filesystem::path& folder, const std::string& name) {
  const std::string prefix = "." + name + ".update-";
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  // A folder that cannot be listed ends the sweep without an error: leftovers only cost disk space
  // and must not stop an update.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(prefix) || entry.size() != prefix.size() + 8) continue;
    if (entry.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    struct stat info {};
    // lstat judges a symbolic link as a link, so it fails the regular file test and stays.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    const auto written = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (now - written < std::chrono::minutes(10)) continue;
    ::unlink(it->path().c_str());
  }
}

bool is_number(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

// Semantic versioning order for one dot-separated part of a pre-release: numbers compare by value
// and come before names, names compare byte by byte. So "2" < "10" < "alpha".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = is_number(a), nb = is_number(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger one, so numbers of any length compare
    // without conversion or overflow.
    if (a.size() != b.size()) return a.size() <=> b.size(); // no leading zeros
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

AppError update_error(std::string text) { return AppError::other("mise à jour : " + std::move(text)); }

// A missing key, a null and a value of another type all read as absent, so a version given as a
// number is reported as no version.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

} // namespace

std::strong_ordering compare_versions(const appconfig::SemVer& a, const appconfig::SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  std::string_view x = a.pre, y = b.pre;
  // Walks both lists part by part until one differs: for "beta.2" and "beta.10" the first parts
  // are equal, then 2 < 10 decides.
  for (;;) {
    auto dx = x.find('.'), dy = y.find('.');
    if (auto c = compare_identifiers(x.substr(0, dx), y.substr(0, dy)); c != 0) return c;
    const bool more_x = dx != std::string_view::npos, more_y = dy != std::string_view::npos;
    // All parts so far were equal, so the list that ends first is the lower one ("beta" <
    // "beta.1"); when both end here the result is equal.
    if (!more_x || !more_y) return more_x <=> more_y;
    x.remove_prefix(dx + 1);
    y.remove_prefix(dy + 1);
  }
}

// The order matters: read_manifest takes the first key it finds, so an entry for this kind of
// build wins over the general one.
std::vector<std::string> platform_keys(std::optional<std::string_view> kind) {
  std::vector<std::string> keys;
  if (kind) keys.push_back(fmt::format("linux-x86_64-{}", *kind));
  keys.emplace_back("linux-x86_64");
  return keys;
}

std::expected<std::optional<Release>, std::string>
read_manifest(std::string_view body, const appconfig::SemVer& current, std::optional<std::string_view> kind) {
  // Parses without exceptions: bad JSON gives a discarded value, tested next.
  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::unexpected("manifeste illisible");
  auto version_text = optional_text(manifest, "version");
  if (!version_text) return std::unexpected("manifeste sans version");
  // A semantic version and nothing else: "v0.3.0" or "0.3" make the manifest unreadable.
  auto version = appconfig::parse_semver(*version_text);
  if (!version) return std::unexpected("manifeste illisible : version « " + shown_version(*version_text) + " »");
  // An empty success means there is nothing newer. It is decided before the platform lookup, so a
  // manifest that lacks this platform is an error only when its version is higher.
  if (compare_versions(*version, current) != std::strong_ordering::greater) return std::nullopt;

  const nlohmann::json* member = nullptr;
  // Two layouts are accepted: a "platforms" object with one entry per key, or the address and
  // signature at the top level. Once "platforms" is there, the top level is no fallback.
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return std::unexpected("manifeste illisible");
    for (const std::string& key : platform_keys(kind))
      if (auto it = platforms->find(key); it != platforms->end()) {
        member = &*it;
        break;
      }
    if (!member) return std::unexpected("aucune version pour cet ordinateur");
  } else {
    member = &manifest;
  }
  if (!member->is_object()) return std::unexpected("manifeste illisible");
  auto url = optional_text(*member, "url");
  auto signature = optional_text(*member, "signature");
  if (!url || !signature) return std::unexpected("adresse ou signature absente du manifeste");

  Release release;
  // Written back from the parsed form; download_release later looks for this text in the signed
  // file name.
  release.version = version->to_string();
  release.current_version = current.to_string();
  release.date = optional_text(manifest, "pub_date");
  release.body = optional_text(manifest, "notes");
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  release.raw_json = manifest.dump();
  return release;
}

// Accepts https to any host, and plain http only to this computer.
bool is_update_address(std::string_view url) {
  // The prefix is 8 characters long, so something has to follow it.
  if (url.starts_with("https://")) return url.size() > 8;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // With user information the host stands after the "@": "localhost:1@other" would be cut at its
  // colon below and pass as "localhost" while the request goes to "other".
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // A bracketed IPv6 host has colons of its own, so it ends at its bracket: "[::1]:8080" gives
  // "[::1]". With no closing bracket, npos + 1 wraps to 0 and the host is empty.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return http::is_loopback_host(host);
}

Result<std::optional<Release>> check_for_update(http::HttpClient& client, std::string_view endpoint,
                                                const appconfig::SemVer& current,
                                                std::optional<std::string_view> kind) {
  if (!is_update_address(endpoint)) return std::unexpected(update_error("adresse refusée"));
  http::Request request("GET", endpoint);
  request.header("Accept", "application/json");
  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(response.error().to_network());
  // The server's way to say that there is no update, with no manifest to read.
  if (response->status() == 204) return std::nullopt;
  if (response->status() < 200 || response->status() > 299) return std::unexpected(AppError::http(response->status()));
  // The announced length only allows an early refusal; it may be absent, so the loop below counts
  // what really arrives.
  if (auto announced = response->content_length(); announced && *announced > kMaxManifestBytes)
    return std::unexpected(update_error("manifeste trop grand"));
  std::string body;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) break;
    // Written as a subtraction, which cannot wrap since the body stays within the limit; an empty
    // chunk marks the end.
    if (chunk->size() > kMaxManifestBytes - body.size()) return std::unexpected(update_error("manifeste trop grand"));
    body.append(*chunk);
  }
  auto release = read_manifest(body, current, kind);
  if (!release) return std::unexpected(update_error(release.error()));
  // The manifest chooses this address, so it has to pass the same test as the endpoint.
  if (*release && !is_update_address((*release)->url)) return std::unexpected(update_error("adresse refusée"));
  return std::move(*release);
}

// Tells which file an update has to replace. Anything short of a clear match with a mounted
// AppImage counts as a plain program.
RunningBuild running_build(const std::filesystem::path& executable, std::optional<std::string_view> appdir,
                           std::optional<std::string_view> appimage) {
  RunningBuild plain{ProgramKind::Plain, executable};
  if (!appdir || !appimage || appdir->empty() || appimage->empty()) return plain;
  const std::filesystem::path image(*appimage);
  std::filesystem::path mount(*appdir);
  if (!image.is_absolute() || !mount.is_absolute() || !executable.is_absolute()) return plain;
  // The executable's path is resolved; the mount's is made so too when it exists.
  std::error_code ec;
  if (auto resolved = std::filesystem::weakly_canonical(mount, ec); !ec) mount = resolved;
  // The variables may be inherited from another AppImage that started this program, so the
  // executable must lie inside the mount. For a mount "/m", "/m/usr/bin/x" gives "usr/bin/x" and
  // passes, while "/opt/x" gives "../opt/x" and is plain.
  const std::filesystem::path inside = executable.lexically_normal().lexically_relative(mount.lexically_normal());
  if (inside.empty() || inside == "." || *inside.begin() == "..") return plain;
  // The executable lies in the mounted image, so the image file is the one to replace.
  return RunningBuild{ProgramKind::AppImage, image.lexically_normal()};
}

RunningBuild running_build(const std::filesystem::path& executable) {
  auto variable = [](const char* name) -> std::optional<std::string_view> {
    if (const char* value = std::getenv(name)) return std::string_view(value);
    return std::nullopt;
  };
  return running_build(executable, variable("APPDIR"), variable("APPIMAGE"));
}

// No kind for a plain program, which leaves platform_keys with the general key alone.
std::optional<std::string_view> manifest_kind(ProgramKind kind) {
  if (kind == ProgramKind::AppImage) return "appimage";
  return std::nullopt;
}

// The reason to refuse the file, or nothing when its header fits this computer and the kind of
// build installed.
std::optional<std::string> program_refusal(std::string_view head, ProgramKind kind) {
  // The ELF header: magic, 64-bit class, little-endian, version 1; e_type (offset 16) an
  // executable (2) or a position-independent one (3); e_machine (offset 18) x86-64 (62).
  // An AppImage writes "AI" and its type (1 or 2) into the header's padding at offset 8.
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(head[at]); };
  // The length is tested first, which keeps each byte read here and below within the text.
  if (head.size() < 64 || !head.starts_with("\177ELF") || byte(4) != 2 || byte(5) != 1 || byte(6) != 1)
    return "le fichier reçu n'est pas un programme Linux";
  // Two little-endian bytes, low one first: 0x3E 0x00 gives 62.
  const unsigned type = byte(16) | (byte(17) << 8);
  const unsigned machine = byte(18) | (byte(19) << 8);
  if (type != 2 && type != 3) return "le fichier reçu n'est pas un programme exécutable";
  if (machine != 62) return "le fichier reçu est un programme pour un autre processeur";
  const bool appimage = head[8] == 'A' && head[9] == 'I' && (byte(10) == 1 || byte(10) == 2);
  if (kind == ProgramKind::AppImage && !appimage) return "le fichier reçu n'est pas une AppImage";
  if (kind == ProgramKind::Plain && appimage) return "le fichier reçu est une AppImage, pas le programme seul";
  return std::nullopt;
}

// The comment is a row of fields parted by tabs, and the first one that starts with "file:" gives
// the name: "timestamp:1\tfile:app_1.2.3" gives "app_1.2.3".
std::optional<std::string> signed_file_name(std::string_view trusted_comment) {
  for (;;) {
    const auto tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with("file:")) return std::string(field.substr(5));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

// Whether the name holds the version as a whole and not as a piece of a longer one: "1.2.3" is in
// "app_1.2.3_amd64" but not in "app_11.2.3" or "app_1.2.34".
bool carries_version(std::string_view file_name, std::string_view version) {
  if (version.empty()) return false;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // A "." continues a version only inside its pre-release or build part.
  const bool dot_continues = version.find_first_of("-+") != std::string_view::npos;
  // A rejected match moves the search on by one character, so a later or overlapping one still
  // counts.
  for (auto at = file_name.find(version); at != std::string_view::npos; at = file_name.find(version, at + 1)) {
    const auto end = at + version.size();
    const bool starts = at == 0 || !(alnum(file_name[at - 1]) || file_name[at - 1] == '.' || file_name[at - 1] == '+');
    // A "-" or "+" after the match means a longer version, so "1.2.3" does not match
    // "app_1.2.3-rc.1". A "." may follow a plain version, as in "app_1.2.3.AppImage".
    const bool ends = end == file_name.size() || !(alnum(file_name[end]) || file_name[end] == '-' ||
                                                   file_name[end] == '+' || (file_name[end] == '.' && dot_continues));
    if (starts && ends) return true;
  }
  return false;
}

// Makes text from outside fit for a message: bounded in length, valid UTF-8, and with control
// characters spelled out.
std::string shown_version(std::string_view text) {
  const bool cut = text.size() > kShownVersionBytes;
  std::string valid = lossy_utf8(text.substr(0, kShownVersionBytes));
  // A character cut in two reads as one replacement character at the end: dropped.
  if (cut && valid.ends_with("\uFFFD")) valid.resize(valid.size() - 3);
  std::string out;
  // Bytes of multi-byte characters are 0x80 or more and pass unchanged; a line feed becomes the
  // four characters "\x0a".
  for (char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      out += fmt::format("\\x{:02x}", byte);
    else
      out += c;
  }
  if (cut) out += "…";
  return out;
}

// The decoded file name an address ends in: "host/a/b%20c?x=1" gives "b c". Without a path the
// result is empty.
std::string last_url_segment(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // Cut before any slash is looked for, since a query may contain slashes too.
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return {};
  url.remove_prefix(slash);
  // Decoded after the split, so an encoded slash stays part of the name instead of starting a new
  // segment.
  return percent_decode(url.substr(url.rfind('/') + 1));
}

// The source's paths are emptied explicitly, since a moved-from path has no guaranteed value: with
// one left in it, its destructor would delete the file now owned here.
StagedRelease::StagedRelease(StagedRelease&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_file(std::exchange(other.m_file, {})),
      m_target(std::exchange(other.m_target, {})) {}

StagedRelease& StagedRelease::operator=(StagedRelease&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first, or its path would be lost and the file left on disk.
    discard();
    m_fd = std::move(other.m_fd);
    m_file = std::exchange(other.m_file, {});
    m_target = std::exchange(other.m_target, {});
  }
  return *this;
}

StagedRelease::~StagedRelease() { discard(); }

// An empty path means that nothing is owned, as after a move or an installation, so calling this
// again does nothing.
void StagedRelease::discard() {
  m_fd.reset();
  if (!m_file.empty()) ::unlink(m_file.c_str());
  m_file.clear();
}

Result<StagedRelease> download_release(http::HttpClient& client, const Release& release, const MinisignKey& key,
                                       const InstallTarget& install, const DownloadEvents& events,
                                       std::uint64_t max_bytes) {
  if (!is_update_address(release.url)) return std::unexpected(update_error("adresse refusée"));
  const std::filesystem::path& target = install.file;
  // The temporary goes in the program's own folder, because the rename that installs it cannot
  // cross file systems. A bare file name has no parent and means the current folder.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  sweep_stale_downloads(folder, target.filename().string());
  std::random_device random;
  std::filesystem::path temporary =
      folder / fmt::format(".{}.update-{:08x}", target.filename().string(), static_cast<unsigned>(random()));

  // O_EXCL makes an existing name an error instead of overwriting it, and mode 0600 keeps the file
  // from being run before install_staged.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(update_error(fmt::format("écriture de {} : {}", temporary.string(), system_text(errno))));
  // From here the staged file owns the descriptor and removes the file unless installed.
  StagedRelease staged(fd, temporary, target);

  http::Request request("GET", release.url);
  request.header("Accept", "application/octet-stream");
  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(response.error().to_network());
  if (response->status() < 200 || response->status() > 299) return std::unexpected(AppError::http(response->status()));
  const std::string too_large = fmt::format("la version dépasse {} octets", max_bytes);
  if (auto announced = response->content_length(); announced && *announced > max_bytes)
    return std::unexpected(update_error(too_large));
  if (events.started) events.started(response->content_length());
  FileHasher hasher;
  std::string head; // the first bytes, which say what kind of file it is
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) break;
    // The room left is compared, not the sum, which could overflow; received stays at or below
    // max_bytes.
    if (chunk->size() > max_bytes - received) return std::unexpected(update_error(too_large));
    received += chunk->size();
    // A chunk may be shorter than the ELF header, so the first 64 bytes are gathered over as many
    // chunks as it takes.
    if (head.size() < 64) head.append(chunk->substr(0, 64 - head.size()));
    int error = 0;
    if (!write_all(fd, *chunk, error))
      return std::unexpected(update_error(fmt::format("écriture de {} : {}", temporary.string(), system_text(error))));
    // Hashes the same bytes that were just written, which spares a second read of the file.
    hasher.update(*chunk);
    if (events.progress) events.progress(chunk->size());
  }
  if (events.finished) events.finished();

  // The content must reach the disk before the rename, or a power cut could leave the program's
  // name on an incomplete file.
  if (::fsync(fd) != 0)
    return std::unexpected(update_error(fmt::format("écriture de {} : {}", temporary.string(), system_text(errno))));
  auto verified = verify_minisign(key, release.signature, hasher.finish(), temporary);
  if (!verified) return std::unexpected(update_error(verified.error()));
  // The signature covers the bytes only: a file signed for another computer, another
  // kind of build or another release would hold as well.
  if (auto refused = program_refusal(head, install.kind)) return std::unexpected(update_error(*refused));
  // The manifest's version is not signed: only the file name in the signed comment ties
  // the file to a release, so an older release's genuine file cannot pass for a newer one.
  auto signed_name = signed_file_name(*verified);
  if (!signed_name) return std::unexpected(update_error("la signature ne nomme aucun fichier"));
  // Both texts come from outside, so the message shows them through shown_version.
  if (!carries_version(*signed_name, release.version))
    return std::unexpected(update_error(fmt::format("la signature est celle de « {} », pas de la version {}",
                                                    shown_version(*signed_name), shown_version(release.version))));
  // The address must end in the very name that was signed, so a file signed under one name is
  // refused when offered under another.
  const std::string named = last_url_segment(release.url);
  if (*signed_name != named)
    return std::unexpected(update_error(fmt::format("la signature est celle de « {} », l'adresse nomme « {} »",
                                                    shown_version(*signed_name), shown_version(named))));
  // Still under its temporary name and not executable; dropping it deletes the file.
  return staged;
}

Result<void> install_staged(StagedRelease&& given) {
  StagedRelease staged = std::move(given); // removes the file on every failure below
  if (!staged.m_fd.valid() || staged.m_file.empty()) return std::unexpected(update_error("aucun fichier à installer"));
  // Done before the rename, so the new program is executable from the moment it has its final
  // name.
  if (::fchmod(staged.m_fd.get(), 0755) != 0)
    return std::unexpected(update_error(fmt::format("droits de {} : {}", staged.m_file.string(), system_text(errno))));
  // release() gives up the descriptor first, so the destructor does not close it a second time.
  // The result matters, as close may be what reports a failed write.
  const int close_result = ::close(staged.m_fd.release());
  if (close_result != 0)
    return std::unexpected(
        update_error(fmt::format("écriture de {} : {}", staged.m_file.string(), system_text(errno))));
  // Replaces the old program in one step: the name leads to either the old file or the new one,
  // and a running copy keeps its old file open.
  if (::rename(staged.m_file.c_str(), staged.m_target.c_str()) != 0)
    return std::unexpected(
        update_error(fmt::format("installation dans {} : {}", staged.m_target.string(), system_text(errno))));
  staged.m_file.clear(); // now the program itself
  const std::filesystem::path folder = staged.m_target.parent_path().empty() ? "." : staged.m_target.parent_path();
  // The rename is a change to the folder, so the folder is synced too. A failure here is reported
  // although the new program is already in place, and nothing is undone.
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0)
    return std::unexpected(update_error(
        fmt::format("le programme est remplacé, mais {} n'a pu être écrit sur le disque ({}) : une coupure de courant "
                    "pourrait rendre le programme inutilisable",
                    folder.string(), system_text(errno))));
  return {};
}

// Runs both steps with the default size limit. An error in either one ends the update, and before
// the rename the staged file's destructor removes the download.
Result<void> download_and_install(http::HttpClient& client, const Release& release, const MinisignKey& key,
                                  const InstallTarget& target, const DownloadEvents& events) {
  auto staged = download_release(client, release, key, target, events);
  if (!staged) return std::unexpected(staged.error());
  return install_staged(std::move(*staged));
}

} // namespace lodera::update
