#pragma once
// Finding, downloading, verifying and installing a newer release of the program.
//
// The manifest is a JSON object with `version` and either `platforms` (one member per
// target, each {url, signature}) or `url` and `signature` at its top level. Addresses
// must be https, or plain http to a loopback address. Nothing is written over the
// program before its signature holds.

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

// Reads a manifest body. Answers the release when its version is greater than
// `current`, none when it is not; an unreadable manifest, no member for this computer or
// a member without url or signature is an error text.
std::expected<std::optional<Release>, std::string>
read_manifest(std::string_view body, const appconfig::SemVer& current, std::optional<std::string_view> kind);

// Whether an address may be used for an update: https, or http to a loopback host.
bool is_update_address(std::string_view url);

// GET of the endpoint with Accept: application/json. 204: none; outside 2xx: failure.
Result<std::optional<Release>> check_for_update(http::HttpClient& client, std::string_view endpoint,
                                                const appconfig::SemVer& current, std::optional<std::string_view> kind);

// The download's events, in this order: started (with the announced length), progress
// for each piece received, finished once the body is complete.
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// Where an install goes: the running program, or the AppImage it was started from.
std::filesystem::path install_target(const std::filesystem::path& executable);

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
                                                const std::filesystem::path&, const DownloadEvents&);
  friend Result<void> install_staged(StagedRelease&& staged);
  StagedRelease(int fd, std::filesystem::path file, std::filesystem::path target)
      : m_fd(fd), m_file(std::move(file)), m_target(std::move(target)) {}
  void discard();

  OwnedFd m_fd;
  std::filesystem::path m_file;
  std::filesystem::path m_target;
};

// Downloads the release next to `target` under a temporary name, synced, and verifies it
// against `key`. A place where no file can be created fails before anything is asked of
// the network; every failure removes the temporary file. `target` is not touched.
// Temporary files that earlier downloads left behind (the program ended mid-way) and
// that nobody has written for ten minutes are removed first.
Result<StagedRelease> download_release(http::HttpClient& client, const Release& release, const MinisignKey& key,
                                       const std::filesystem::path& target, const DownloadEvents& events);

// Makes a staged release executable and renames it over its target (the folder synced).
// On failure the target is as it was and the staged file is gone.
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
                                  const std::filesystem::path& target, const DownloadEvents& events);

} // namespace lodera::update
