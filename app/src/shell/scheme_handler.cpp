/*
 * Registers the page's own URL scheme with Qt WebEngine and answers requests on it from the asset
 * provider. A request must pass the origin check, then the method check, before the asset lookup
 * runs. The page class uses the same origin test for navigations, so what may be requested and
 * where the view may go follow one rule.
 */
#include "shell/scheme_handler.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "appconfig/context.hpp"

namespace lodera::shell {

void register_page_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(appconfig::kPageScheme.data(), appconfig::kPageScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure so the page is a secure context; CORS-enabled so its module script loads.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// Compares the parsed parts, not a text prefix: a host such as localhost.example, an explicit port
// or a user name before the host each fail. port() gives -1 when the address names none.
bool is_own_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(appconfig::kPageScheme.data(), appconfig::kPageScheme.size()) &&
         url.host() == QLatin1String("localhost") && url.port() == -1 && url.userInfo().isEmpty();
}

AssetSchemeHandler::AssetSchemeHandler(const appconfig::AssetProvider& assets, std::string policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), m_assets(assets), m_policy(std::move(policy)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (!is_own_origin(job->requestUrl())) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  if (job->requestMethod() != QByteArrayLiteral("GET")) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  std::string url = job->requestUrl().toString(QUrl::FullyEncoded).toStdString();
  appconfig::AssetResponse answer = appconfig::answer_asset_request(m_assets, url, m_policy, appconfig::kPageOrigin);
  // Qt 6.4 takes no status or headers here: a 500 goes out as its text body.
  auto* body = new QBuffer(job);
  // setData copies the bytes, so `answer` may go when this function returns; the buffer belongs to
  // the job.
  body->setData(reinterpret_cast<const char*>(answer.body.data()), static_cast<qsizetype>(answer.body.size()));
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(answer.content_type), body);
}

bool OwnOriginPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return is_own_origin(url); }

QWebEnginePage* OwnOriginPage::createWindow(WebWindowType) { return nullptr; }

} // namespace lodera::shell
