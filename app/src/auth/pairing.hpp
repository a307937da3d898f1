#pragma once
// The browser pairing's own parts: the state token, the invitation address, the loopback
// listener that receives the browser's answer, the rules that judge that answer, and the
// small page shown in the browser tab. The command that ties them together is
// `connect_with_browser` (commands/connect).

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace lodera::auth {

inline constexpr std::chrono::milliseconds PAIRING_TIMEOUT = std::chrono::seconds(300);

// How long `connect_with_browser` waits: PAIRING_TIMEOUT. Defined in a file of its own
// (auth/pairing_wait.cpp), so that a test build of the program can link a shorter wait.
std::chrono::milliseconds pairing_wait();

struct BrowserCallback {
  std::string token; // never logged
  std::string username;
  std::optional<std::string> org;
};

// 32 bytes from the system's strong random source as 64 lower-case hex digits.
Result<std::string> draw_state_token();

// Percent-encodes every byte but ASCII letters and digits, "%" and two upper-case digits.
std::string pairing_query_encode(std::string_view bytes);

// "{appUrl without trailing /}/fr/device?port={port}&state={state}&name={deviceName}".
std::string invitation_url(std::string_view app_url, std::uint16_t port, std::string_view state,
                           std::string_view device_name);

// The query of a request target (everything after the first "?"): pieces split at "&",
// those without "=" skipped; keys percent-decoded, values with "+" as a blank first; bad
// UTF-8 becomes U+FFFD; the last of a repeated key wins.
std::map<std::string, std::string> parse_callback_query(std::string_view target);

// The answer page around a fixed message (inserted as is: only our own texts go in).
std::string pairing_page(std::string_view message);

// One request the listener has handed over, waiting for its answer. Dropping it without
// an answer closes it with an empty 503.
class PairingRequest {
public:
  struct Slot;
  explicit PairingRequest(std::shared_ptr<Slot> slot);
  ~PairingRequest();
  PairingRequest(PairingRequest&&) noexcept;
  PairingRequest& operator=(PairingRequest&&) = delete;

  // The target as the browser sent it (path and query).
  const std::string& target() const;
  // Answers with the page around `message`; a browser that went away is ignored.
  void respond_page(int status, std::string_view message);

private:
  std::shared_ptr<Slot> m_slot;
};

// A small HTTP server on 127.0.0.1 and a port the system chooses. Requests are handed
// over one at a time, in order of arrival. Dropping it stops accepting, closes the port
// and ends its threads; requests not handed over yet are never answered with a page.
class PairingListener {
public:
  static std::expected<std::unique_ptr<PairingListener>, std::string> start();
  ~PairingListener();
  PairingListener(const PairingListener&) = delete;
  PairingListener& operator=(const PairingListener&) = delete;

  std::uint16_t port() const;

  // The next request, none when nothing came within `wait`, or the listener's failure.
  std::expected<std::optional<PairingRequest>, std::string> receive(std::chrono::milliseconds wait);

  struct Impl;

private:
  explicit PairingListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Waits for the browser's decisive answer on `listener` for at most `timeout` from now,
// answering stray requests (no token) with 404 and going on. Owns the listener: it is
// dropped on every return, so the token is accepted from exactly one request.
Result<BrowserCallback> wait_for_browser_callback(std::unique_ptr<PairingListener> listener,
                                                  const std::string& expected_state,
                                                  std::chrono::milliseconds timeout = PAIRING_TIMEOUT);

} // namespace lodera::auth
