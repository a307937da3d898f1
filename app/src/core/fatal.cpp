/*
 * Prints, then aborts without unwinding, so no destructors run.
 */
#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace lodera {
void fatal(std::string_view message) {
  // The precision bounds a view that may lack a terminator.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}
} // namespace lodera
