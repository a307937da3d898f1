#pragma once
// Status, activity and progress of synchronisation, as the page sees them.

#include <cstdint>
#include <optional>
#include <string>

namespace lodera::sync {

enum class SyncPhase { Disabled, Idle, Syncing, Error };

struct SyncStatus {
  SyncPhase phase = SyncPhase::Disabled;
  std::optional<std::string> message;
  std::optional<std::int64_t> lastSync;
};

} // namespace lodera::sync
