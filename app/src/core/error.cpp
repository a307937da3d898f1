/*
 * Turns failures into the program's error value, and that value into French text, a diagnostic
 * form or JSON. WebDAV statuses go through dav_status_to_error, which settles the method-dependent
 * cases and hands the rest to status_to_error, while transport failures become Network errors. The
 * text forms share one table and one test of which kinds carry text, so both must follow any
 * change to ErrorKind.
 */
#include "core/error.hpp"

namespace lodera {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view code;
  std::string_view message; // for payload kinds, the prefix before the text
};

// Indexed by the numeric value of ErrorKind, so the rows must keep the enum's order: Http has
// value 7 and reads row 7. A kind added to the enum without its row would shift the later messages
// and send the last kind past the end.
constexpr KindInfo kKinds[] = {
    {"Unauthorized", "unauthorized", "Identifiants refusés. Le jeton a peut-être été révoqué."},
    {"ReadOnly", "read_only",
     "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation."},
    {"NotFound", "not_found", "Introuvable."},
    {"AlreadyExists", "already_exists", "La cible existe déjà."},
    {"MissingParent", "missing_parent", "Dossier parent manquant."},
    {"Locked", "locked", "Le fichier est en cours d'analyse. Il sera repris dans un instant."},
    {"QuotaExceeded", "quota_exceeded", "Espace de stockage insuffisant."},
    {"Http", "http", ""},
    {"Network", "network", "Réseau indisponible : "},
    {"Protocol", "protocol", "Réponse WebDAV illisible : "},
    {"NotConnected", "not_connected", "Aucun compte connecté."},
    {"Keychain", "keychain", "Trousseau système inaccessible : "},
    {"State", "state", "Base d'état locale : "},
    {"WrongOwner", "wrong_owner", ""},
    {"Other", "other", ""},
};

const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// A new kind with a text must be listed here, or the default case leaves its text out of both
// message() and debug().
bool carries_text(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::Network:
  case ErrorKind::Protocol:
  case ErrorKind::Keychain:
  case ErrorKind::State:
  case ErrorKind::WrongOwner:
  case ErrorKind::Other: return true;
  default: return false;
  }
}

} // namespace

std::string_view AppError::code() const { return info(m_kind).code; }

std::string AppError::message() const {
  // The status sits inside the sentence, so the table's prefix is empty for this kind: 500 gives
  // "Le serveur a répondu 500."
  if (m_kind == ErrorKind::Http) {
    return "Le serveur a répondu " + std::to_string(m_status) + ".";
  }
  if (carries_text(m_kind)) {
    return std::string(info(m_kind).message) + m_text;
  }
  return std::string(info(m_kind).message);
}

std::string AppError::debug() const {
  std::string out(info(m_kind).name);
  if (m_kind == ErrorKind::Http) {
    out += "(" + std::to_string(m_status) + ")";
  } else if (carries_text(m_kind)) {
    // Dumping the text as a JSON string adds quotes and escapes line breaks. The replace handler
    // substitutes invalid UTF-8, which would otherwise make dump throw while an error is being
    // reported.
    out += "(" + nlohmann::json(m_text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  }
  return out;
}

std::string error_message(const AppError& error) { return error.message(); }

nlohmann::ordered_json error_to_json(const AppError& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = std::string(error.code());
  out["message"] = error.message();
  return out;
}

Result<void> status_to_error(std::uint16_t status) {
  // The cast wraps to 16 bits, so one comparison checks both bounds: 204 gives 104 and passes, 300
  // gives 200 and fails, 99 gives 65535 and fails.
  if (static_cast<std::uint16_t>(status - 100) < 200) {
    return {};
  }
  switch (status) {
  case 401: return fail(AppError::unauthorized());
  case 403: return fail(AppError::read_only());
  case 404: return fail(AppError::not_found());
  case 405:
  case 412: return fail(AppError::already_exists());
  case 409: return fail(AppError::missing_parent());
  case 423: return fail(AppError::locked());
  case 507: return fail(AppError::quota_exceeded());
  default: return fail(AppError::http(status));
  }
}

Result<void> dav_status_to_error(std::string_view method, std::uint16_t status) {
  if (status == 405 && method != "MKCOL") return fail(AppError::http(status));
  if (status == 207 && (method == "DELETE" || method == "MOVE")) return fail(AppError::http(status));
  // A 412 is not intercepted above, so it means "already exists" whatever the method.
  return status_to_error(status);
}

std::string_view transport_phrase(TransportFailure failure) {
  switch (failure) {
  case TransportFailure::Builder: return "builder error";
  case TransportFailure::Send: return "error sending request";
  case TransportFailure::Redirect: return "error following redirect";
  case TransportFailure::Body: return "request or response body error";
  case TransportFailure::Decode: return "error decoding response body";
  case TransportFailure::Upgrade: return "error upgrading connection";
  }
  return "error sending request";
}

AppError from_transport_error(TransportFailure failure, std::string_view url) {
  std::string text(transport_phrase(failure));
  if (!url.empty()) {
    text += " for url (";
    text += url;
    text += ")";
  }
  return AppError::network(std::move(text));
}

} // namespace lodera
