#pragma once
// The page-side half of the bridge, injected into the main world at document creation.

#include <QString>

namespace lodera::shell {

// Qt's qwebchannel.js followed by the script that defines `window.__LODERA__`.
QString bridge_injection_script();

} // namespace lodera::shell
