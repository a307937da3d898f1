#pragma once
// The page-side half of the bridge, injected into the main world at document creation,
// and the wiring of a bridge into a page.

#include <mutex>
#include <string>

#include <QString>

#include "appconfig/grants.hpp"
#include "shell/bridge.hpp"

class QWebEnginePage;

namespace lodera::shell {

// Qt's qwebchannel.js followed by the script that defines `window.__LODERA__`.
QString bridge_injection_script();

// The access check for calls from `page`: its origin is the engine's address of the
// document now shown (our own scheme or not), never anything the page says. `label`
// names both its window and its web view. `lock` is held for the check alone.
AccessCheck page_access_check(const appconfig::AccessRules& rules, std::mutex& lock, QWebEnginePage* page,
                              std::string label);

// Offers `bridge` to `page` as the channel object "lodera" with the bridge script; each
// new document of the page starts the bridge afresh.
void attach_bridge(QWebEnginePage& page, Bridge& bridge);

} // namespace lodera::shell
