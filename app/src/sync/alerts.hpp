#pragma once
// Memory of the current failure streak, for the failure and recovery notifications.

#include <cstdint>
#include <optional>

namespace lodera::sync {

struct AlertState {
  std::optional<std::int64_t> failing_since;
  bool notified = false;
};

} // namespace lodera::sync
