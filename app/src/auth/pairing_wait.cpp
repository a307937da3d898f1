// The browser pairing's wait, alone in its file: a test build of the program links its
// own definition ahead of the core library and waits a few seconds instead.

#include "auth/pairing.hpp"

#ifndef LODERA_PAIRING_WAIT_MS
#define LODERA_PAIRING_WAIT_MS PAIRING_TIMEOUT.count()
#endif

namespace lodera::auth {

std::chrono::milliseconds pairing_wait() { return std::chrono::milliseconds(LODERA_PAIRING_WAIT_MS); }

} // namespace lodera::auth
