#pragma once
// The one error type of the program and the places where outside failures become it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lodera {

enum class ErrorKind : std::uint8_t {
  Unauthorized,
  ReadOnly,
  NotFound,
  AlreadyExists,
  MissingParent,
  Locked,
  QuotaExceeded,
  Http,
  Network,
  Protocol,
  NotConnected,
  Keychain,
  State,
  WrongOwner,
  Other,
};

class AppError {
public:
  static AppError unauthorized() { return AppError(ErrorKind::Unauthorized); }
  static AppError read_only() { return AppError(ErrorKind::ReadOnly); }
  static AppError not_found() { return AppError(ErrorKind::NotFound); }
  static AppError already_exists() { return AppError(ErrorKind::AlreadyExists); }
  static AppError missing_parent() { return AppError(ErrorKind::MissingParent); }
  static AppError locked() { return AppError(ErrorKind::Locked); }
  static AppError quota_exceeded() { return AppError(ErrorKind::QuotaExceeded); }
  static AppError http(std::uint16_t status) { return AppError(ErrorKind::Http, status); }
  static AppError network(std::string text) { return AppError(ErrorKind::Network, std::move(text)); }
  static AppError protocol(std::string text) { return AppError(ErrorKind::Protocol, std::move(text)); }
  static AppError not_connected() { return AppError(ErrorKind::NotConnected); }
  static AppError keychain(std::string text) { return AppError(ErrorKind::Keychain, std::move(text)); }
  static AppError state(std::string text) { return AppError(ErrorKind::State, std::move(text)); }
  static AppError wrong_owner(std::string text) { return AppError(ErrorKind::WrongOwner, std::move(text)); }
  static AppError other(std::string text) { return AppError(ErrorKind::Other, std::move(text)); }

  ErrorKind kind() const { return m_kind; }
  // The HTTP status of an `Http` error, 0 for every other kind.
  std::uint16_t status() const { return m_status; }
  // The carried text of Network, Protocol, Keychain, State, WrongOwner and Other; empty otherwise.
  const std::string& text() const { return m_text; }

  std::string_view code() const;
  std::string message() const;
  // Diagnostic form: the kind's name, then the payload in parentheses.
  std::string debug() const;

  bool operator==(const AppError&) const = default;

private:
  explicit AppError(ErrorKind kind) : m_kind(kind) {}
  AppError(ErrorKind kind, std::uint16_t status) : m_kind(kind), m_status(status) {}
  AppError(ErrorKind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

  ErrorKind m_kind;
  std::uint16_t m_status = 0;
  std::string m_text;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

std::string error_message(const AppError& error);
// {"code", "message"}, in that order; the only form in which an error reaches the page.
nlohmann::ordered_json error_to_json(const AppError& error);
// Success for 100..299; every other status becomes its kind (see the table in error.cpp).
Result<void> status_to_error(std::uint16_t status);
// The status of a WebDAV answer to `method`, as `status_to_error` but for two statuses
// whose meaning depends on the request: 405 is "already exists" only for MKCOL (to
// any other method the server refuses the method itself: `Http(405)`), and a 207 to
// DELETE or MOVE is a failure (`Http(207)`): some members of the folder were not
// deleted or moved, and the request as a whole did not happen.
Result<void> dav_status_to_error(std::string_view method, std::uint16_t status);

// The kinds of HTTP-client failure, each with its fixed one-line phrase.
enum class TransportFailure : std::uint8_t { Builder, Send, Redirect, Body, Decode, Upgrade };
std::string_view transport_phrase(TransportFailure failure);
// `Network` carrying the phrase, and " for url (<url>)" when the address is known.
// Which kind a failed exchange is, the HTTP layer decides (webdav/http).
AppError from_transport_error(TransportFailure failure, std::string_view url = {});

} // namespace lodera
