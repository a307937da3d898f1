// The browser pairing's wait for `lodera_short_pairing`: the program itself, waiting 20
// seconds for the browser, so that the end-to-end test sees the time-out. Linked ahead of
// the core library, it stands in for the core's own definition.

#define LODERA_PAIRING_WAIT_MS 20000

#include "auth/pairing_wait.cpp"
