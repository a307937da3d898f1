#pragma once
// Serves the page from the compiled-in assets on the "lodera" scheme, and the page class
// that keeps the view on that origin.

#include <string>

#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>

#include "appconfig/assets.hpp"

namespace lodera::shell {

// Must run before the QApplication exists.
void register_page_scheme();

class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
public:
  AssetSchemeHandler(const appconfig::AssetProvider& assets, std::string policy, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
  const appconfig::AssetProvider& m_assets;
  std::string m_policy;
};

// True for addresses on our own origin, "lodera://localhost/...".
bool is_own_origin(const QUrl& url);

// Refuses navigation away from our origin and every new window.
class OwnOriginPage final : public QWebEnginePage {
  Q_OBJECT
public:
  using QWebEnginePage::QWebEnginePage;

protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

} // namespace lodera::shell
