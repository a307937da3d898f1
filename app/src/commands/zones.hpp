#pragma once
// The zones of the space (the folders at the root of its WebDAV store) and whether the
// program treats each as writable: the server's Allow header for the zone, overridden by
// the user's lists `forcedWritable` and `forcedReadonly`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "webdav/client.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::commands {

// Field order is the JSON key order.
struct ZoneInfo {
  std::string path;
  std::string name;
  bool writable = false;
  bool serverWritable = false;
  bool forced = false;
  std::optional<std::string> allow; // the Allow header as received; none when absent

  bool operator==(const ZoneInfo&) const = default;
};

nlohmann::ordered_json to_json(const ZoneInfo& zone);

// Whether an Allow text lets the client PUT: one of its ","-separated pieces, trimmed,
// is "PUT" in any ASCII case. No header at all counts as writable; an empty one does not.
bool allow_permits_put(const std::optional<std::string>& allow);

// The zones in the order of the server's PROPFIND answer. `NotConnected` without a
// client; the PROPFIND's error fails the whole listing; a zone whose OPTIONS request
// fails in any way counts as having no header. Blocking: run it on a task, never on the
// event-loop thread. Holds no lock during a request.
Result<std::vector<ZoneInfo>> collect_zones(AppState& state);

// The `list_zones` command body: the JSON array of the zones.
Result<nlohmann::ordered_json> list_zones(AppHandle& app, AppState& state);

} // namespace lodera::commands
