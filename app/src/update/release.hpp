#pragma once
// Finding, downloading, verifying and installing a newer release of the program.
//
// The manifest is a JSON object with `version` and either `platforms` (one member per
// target, each {url, signature}) or `url` and `signature` at its top level. Addresses
// must be https, or plain http to a loopback address. Nothing is written over the
// program before its signature holds, before it is a program of the running build's kind
// for this computer, and before the file its signature names is the one the address names.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "appconfig/context.hpp"
#include "core/error.hpp"
#include "core/fd_io.hpp"
#include "update/minisign.hpp"
#include "webdav/http.hpp"

namespace lodera::update {

// Semantic-version precedence (build metadata ignored).
std::strong_ordering compare_versions(const appconfig::SemVer& a, const appconfig::SemVer& b);

struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature; // Base64 text of the signature file
  std::string raw_json;
};

// The manifest's member names for this computer, most specific first:
// "linux-x86_64-<kind>" when the build knows its kind, then "linux-x86_64".
std::vector<std::string> platform_keys(std::optional<std::string_view> kind);

// The longest manifest read; a real one is a few kilobytes.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// The largest release downloaded. A release carries the program with Qt and its web
// engine, whose core library alone is about 150 MB; 1 GiB is several times any release
// and still stops a host that sends without end before it fills the user's disk.
inline constexpr std::uint64_t kMaxReleaseBytes = std::uint64_t{1} << 30;

// Reads a manifest body. Answers the release when its version is greater than
// `current`, none when it is not; an unreadable manifest, no member for this computer or
// a member without url or signature is an error text.
std::expected<std::optional<Release>, std::string>
read_manifest(std::string_view body, const appconfig::SemVer& current, std::optional<std::string_view> kind);

// Whether an address may be used for an update: https, or http to a loopback host.
bool is_update_address(std::string_view url);

// GET of the endpoint with Accept: application/json. 204: none; outside 2xx: failure; a
// body announced or read past kMaxManifestBytes: failure.
Result<std::optional<Release>> check_for_update(http::HttpClient& client, std::string_view endpoint,
                                                const appconfig::SemVer& current, std::optional<std::string_view> kind);

// The download's events, in this order: started (with the announced length), progress
// for each piece received, finished once the body is complete.
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// What the running program is: a plain executable, or an AppImage's program run from the
// image's mount.
enum class ProgramKind { Plain, AppImage };

// The running build: its kind, and the file an install replaces and a restart runs (the
// executable itself, or the AppImage it was started from).
struct RunningBuild {
  ProgramKind kind = ProgramKind::Plain;
  std::filesystem::path program;
};

// The build from the executable's path (as /proc/self/exe gives it) and the AppImage
// runtime's variables APPDIR (its mount) and APPIMAGE (the image). Every child of an
// AppImage inherits both, so they count only when the executable lies under APPDIR.
RunningBuild running_build(const std::filesystem::path& executable, std::optional<std::string_view> appdir,
                           std::optional<std::string_view> appimage);
// The same, with APPDIR and APPIMAGE from the environment.
RunningBuild running_build(const std::filesystem::path& executable);

// The kind's word in the manifest's member names; a plain executable has none.
std::optional<std::string_view> manifest_kind(ProgramKind kind);

// Why a file beginning with `head` is not a program of `kind` for this computer (an ELF
// x86-64 executable; for an AppImage, one with the AppImage magic; a plain build takes
// no AppImage), or none when it is one.
std::optional<std::string> program_refusal(std::string_view head, ProgramKind kind);

// The file name a signature's trusted comment names ("file:<name>" among its
// tab-separated fields), or none.
std::optional<std::string> signed_file_name(std::string_view trusted_comment);

// Whether `file_name` carries `version` whole: somewhere in it, neither continuing
// another text of a version before it (a letter, a digit, "." or "+" there) nor going on
// as a longer one after it (a letter, a digit, "-" or "+", or a "." when the version has
// a pre-release or build part). So "Lodera_0.3.0_x86_64.AppImage", "lodera-0.3.0" and
// "Lodera_0.3.0.AppImage" carry 0.3.0, while "Lodera_10.3.0", "lodera-0.3.0-rc.1",
// "lodera-0.3.0-x86_64" and "lodera-v0.3.0" do not.
bool carries_version(std::string_view file_name, std::string_view version);

// A version (or another text of the manifest or the signature) as the log and the page
// show it: at most `kShownVersionBytes` bytes of it, then "…"; invalid UTF-8 replaced,
// control characters escaped.
inline constexpr std::size_t kShownVersionBytes = 64;
std::string shown_version(std::string_view text);

// The last segment of an address's path, percent-decoded.
std::string last_url_segment(std::string_view url);

// The file an install replaces and what it must be.
struct InstallTarget {
  InstallTarget(std::filesystem::path file_path, ProgramKind program_kind = ProgramKind::Plain)
      : file(std::move(file_path)), kind(program_kind) {}
  std::filesystem::path file;
  ProgramKind kind;
};

// A downloaded release whose signature holds, waiting in a temporary file beside the
// file it will replace. Only `download_release` makes one, so whatever an installer is
// handed has been verified. Dropped before it is installed, it removes its file.
class StagedRelease {
public:
  StagedRelease(StagedRelease&& other) noexcept;
  StagedRelease& operator=(StagedRelease&& other) noexcept;
  StagedRelease(const StagedRelease&) = delete;
  StagedRelease& operator=(const StagedRelease&) = delete;
  ~StagedRelease();

  const std::filesystem::path& file() const { return m_file; }
  const std::filesystem::path& target() const { return m_target; }

private:
  friend Result<StagedRelease> download_release(http::HttpClient&, const Release&, const MinisignKey&,
                                                const InstallTarget&, const DownloadEvents&, std::uint64_t);
  friend Result<void> install_staged(StagedRelease&& staged);
  StagedRelease(int fd, std::filesystem::path file, std::filesystem::path target)
      : m_fd(fd), m_file(std::move(file)), m_target(std::move(target)) {}
  void discard();

  OwnedFd m_fd;
  std::filesystem::path m_file;
  std::filesystem::path m_target;
};

// Downloads the release next to `target` under a temporary name, synced, and verifies it
// against `key`, then that it is a program of the target's kind, that the signature's
// trusted comment names a file, that this name carries the release's version
// (`carries_version`) and that it is the last segment of the release's address. A
// body announced or received past `max_bytes` is refused. A place where no file can be
// created fails before anything is asked of the network; every failure removes the
// temporary file. `target` is not touched. Temporary files that earlier downloads left
// behind (the program ended mid-way) and that nobody has written for ten minutes are
// removed first.
Result<StagedRelease> download_release(http::HttpClient& client, const Release& release, const MinisignKey& key,
                                       const InstallTarget& target, const DownloadEvents& events,
                                       std::uint64_t max_bytes = kMaxReleaseBytes);

// Makes a staged release executable and renames it over its target (the folder synced).
// On failure the target is as it was and the staged file is gone, except when the folder
// cannot be synced after the rename: the program is replaced then, but a power cut could
// still undo that, and this is a failure saying so.
Result<void> install_staged(StagedRelease&& staged);

// Puts a verified release in place of the program. The updater goes through this seam so
// tests can see what reaches it.
class Installer {
public:
  virtual ~Installer() = default;
  virtual Result<void> install(StagedRelease&& staged) = 0;
};

class FileInstaller final : public Installer {
public:
  Result<void> install(StagedRelease&& staged) override { return install_staged(std::move(staged)); }
};

// `download_release`, then `install_staged`.
Result<void> download_and_install(http::HttpClient& client, const Release& release, const MinisignKey& key,
                                  const InstallTarget& target, const DownloadEvents& events);

} // namespace lodera::update
