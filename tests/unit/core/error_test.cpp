/*
 * Pins down how failures are named and worded. The first tests compare the code, message, JSON and
 * debug form of each error; the others turn HTTP statuses and transport failures into errors.
 * Status mapping exists in a general form and in one that also takes the request method, because
 * some statuses change meaning with the method. The codes and the French messages are compared
 * exactly, so any rewording has to be made here too.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace lodera {
namespace {

TEST(AppError, CodesAndMessagesOfEveryKind) {
  struct Case {
    AppError error;
    std::string code;
    std::string message;
  };
  // Most payloads are appended to a fixed phrase, but other and wrong_owner consist of their
  // payload alone. An empty payload is kept as it is: other gives an empty message, and keychain
  // ends right after its colon and space.
  const Case cases[] = {
      {AppError::unauthorized(), "unauthorized", "Identifiants refusés. Le jeton a peut-être été révoqué."},
      {AppError::read_only(), "read_only",
       "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation."},
      {AppError::not_found(), "not_found", "Introuvable."},
      {AppError::already_exists(), "already_exists", "La cible existe déjà."},
      {AppError::missing_parent(), "missing_parent", "Dossier parent manquant."},
      {AppError::locked(), "locked", "Le fichier est en cours d'analyse. Il sera repris dans un instant."},
      {AppError::quota_exceeded(), "quota_exceeded", "Espace de stockage insuffisant."},
      {AppError::http(300), "http", "Le serveur a répondu 300."},
      {AppError::network("x"), "network", "Réseau indisponible : x"},
      {AppError::protocol("x"), "protocol", "Réponse WebDAV illisible : x"},
      {AppError::not_connected(), "not_connected", "Aucun compte connecté."},
      {AppError::keychain("a"), "keychain", "Trousseau système inaccessible : a"},
      {AppError::state("x"), "state", "Base d'état locale : x"},
      {AppError::wrong_owner("Dossier à quelqu'un d'autre"), "wrong_owner", "Dossier à quelqu'un d'autre"},
      {AppError::other("a"), "other", "a"},
      {AppError::other(""), "other", ""},
      {AppError::keychain(""), "keychain", "Trousseau système inaccessible : "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.error.debug();
    EXPECT_EQ(error_message(c.error), c.message) << c.error.debug();
    auto json = error_to_json(c.error);
    // Both sides are dumped from ordered JSON, so code has to come before message.
    EXPECT_EQ(json.dump(), nlohmann::ordered_json({{"code", c.code}, {"message", c.message}}).dump());
  }
}

TEST(AppError, DebugFormNamesKindAndPayload) {
  EXPECT_EQ(AppError::not_found().debug(), "NotFound");
  EXPECT_EQ(AppError::http(507).debug(), "Http(507)");
  // The payload is quoted and escaped, so a "b" within it appears with backslashes and the end of
  // the text stays unambiguous.
  EXPECT_EQ(AppError::other("a \"b\"").debug(), "Other(\"a \\\"b\\\"\")");
}

TEST(StatusToError, MapsEveryStatusRange) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> code; // nullopt: success
  };
  // The values sit on both sides of the limits: 99 and 300 fail, while 100 and 299 succeed.
  // Statuses without a meaning of their own become http, down to 0 and up to 65535, the largest
  // value the type holds. Two statuses share already_exists, 405 and 412.
  const Case cases[] = {
      {100, std::nullopt},
      {200, std::nullopt},
      {207, std::nullopt},
      {299, std::nullopt},
      {0, "http"},
      {99, "http"},
      {300, "http"},
      {304, "http"},
      {400, "http"},
      {401, "unauthorized"},
      {402, "http"},
      {403, "read_only"},
      {404, "not_found"},
      {405, "already_exists"},
      {406, "http"},
      {407, "http"},
      {408, "http"},
      {409, "missing_parent"},
      {410, "http"},
      {411, "http"},
      {412, "already_exists"},
      {423, "locked"},
      {500, "http"},
      {502, "http"},
      {503, "http"},
      {507, "quota_exceeded"},
      {508, "http"},
      {65535, "http"},
  };
  for (const auto& c : cases) {
    auto result = status_to_error(c.status);
    if (!c.code) {
      EXPECT_TRUE(result.has_value()) << c.status;
    } else {
      ASSERT_FALSE(result.has_value()) << c.status;
      EXPECT_EQ(result.error().code(), *c.code) << c.status;
      if (*c.code == "http") {
        // Since many statuses share the code http, the number itself must be kept: 502 and 503
        // would otherwise be indistinguishable.
        EXPECT_EQ(result.error().status(), c.status);
      }
    }
  }
}

// 405 and 207 mean what the request makes them mean; every other status maps as above.
TEST(DavStatusToError, DependsOnTheMethodFor405And207Only) {
  struct Case {
    const char* method;
    std::uint16_t status;
    std::optional<AppError> error; // nullopt: success
  };
  // A 405 means an existing target for MKCOL only; for the other methods here it is a plain http
  // error. A 207 is the expected answer to PROPFIND, but after DELETE or MOVE it counts as a
  // failure. The last rows check that the method leaves other statuses alone.
  const Case cases[] = {
      {"MKCOL", 405, AppError::already_exists()},
      {"HEAD", 405, AppError::http(405)},
      {"PUT", 405, AppError::http(405)},
      {"DELETE", 405, AppError::http(405)},
      {"MOVE", 405, AppError::http(405)},
      {"PROPFIND", 405, AppError::http(405)},
      {"DELETE", 207, AppError::http(207)},
      {"MOVE", 207, AppError::http(207)},
      {"PROPFIND", 207, std::nullopt},
      {"PUT", 207, std::nullopt},
      {"DELETE", 204, std::nullopt},
      {"MOVE", 201, std::nullopt},
      {"HEAD", 501, AppError::http(501)},
      {"MOVE", 412, AppError::already_exists()},
      {"GET", 404, AppError::not_found()},
      {"MKCOL", 409, AppError::missing_parent()},
  };
  for (const auto& c : cases) {
    auto result = dav_status_to_error(c.method, c.status);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.method << " " << c.status;
    } else {
      ASSERT_FALSE(result.has_value()) << c.method << " " << c.status;
      // Whole errors are compared here, not just their codes.
      EXPECT_EQ(result.error(), *c.error) << c.method << " " << c.status;
    }
  }
}

TEST(TransportError, PhraseAndAddressSuffix) {
  EXPECT_EQ(from_transport_error(TransportFailure::Send, "http://127.0.0.1:9/a%20b").message(),
            "Réseau indisponible : error sending request for url (http://127.0.0.1:9/a%20b)");
  // Without an address the suffix is left out entirely. The text() form is the bare phrase, to
  // which message() adds the French introduction seen above.
  EXPECT_EQ(from_transport_error(TransportFailure::Body).text(), "request or response body error");
  EXPECT_EQ(from_transport_error(TransportFailure::Body, "u").text(), "request or response body error for url (u)");
  EXPECT_EQ(from_transport_error(TransportFailure::Builder, "u").text(), "builder error for url (u)");
}

} // namespace
} // namespace lodera
