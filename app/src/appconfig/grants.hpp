#pragma once
// The grants of the shell's own commands: a capability's permission references resolved
// through the catalogue into grant records by command key, and the access check that the
// shell runs for every call from a page.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "appconfig/catalogue.hpp"
#include "core/error.hpp"

namespace lodera::appconfig {

// Allowed and denied entries of a scope.
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  bool operator==(const Scope&) const = default;
};

// One resolved grant: which window (or web view) may call, from which content.
struct PermissionGrant {
  std::optional<std::uint64_t> scope_ref;    // absent in every grant
  std::vector<std::string> window_patterns;  // glob patterns on the window label
  std::vector<std::string> webview_patterns; // glob patterns on the web view label
  bool local = true;                         // only the program's own content
  std::string remote_url_pattern;            // for remote grants (none here)
  bool operator==(const PermissionGrant&) const = default;
};

// Where a call comes from: the page served by our own scheme, or a remote address. The
// shell decides it from the engine's view of the calling page, never from the call.
struct CallOrigin {
  bool local = true;
  std::string url; // the page's address when remote
};

// Key -> grant records, in byte order of the keys.
using GrantMap = std::vector<std::pair<std::string, std::vector<PermissionGrant>>>;

// Which of the shell's own commands the page of window `main` may call.
struct AccessRules {
  PermissionCatalogue catalogue;
  GrantMap command_grants;                                  // "plugin:<component>|<command>" keys, sorted
  GrantMap command_denials;                                 // empty
  std::vector<std::pair<std::string, Scope>> global_scopes; // one entry: "opener"
  bool app_manifest_present = false;
  // The global scope of a component, or nullptr.
  const Scope* global_scope(std::string_view component) const;

  // Access for one call. `unchecked` is true for the program's own commands (keys not
  // starting with "plugin:") from our own content while no manifest covers them: they
  // go straight to the dispatcher. Otherwise `grants` holds the matching records, in
  // stored order, and is empty when the call has no access: the shell then answers
  // `not_allowed_text(key)` without calling the component.
  struct Decision {
    bool unchecked = false;
    std::vector<PermissionGrant> grants;
    bool allowed() const { return unchecked || !grants.empty(); }
  };
  Decision resolve(std::string_view key, std::string_view window_label, std::string_view webview_label,
                   const CallOrigin& origin) const;
};

// "Command {} not allowed by ACL", with the key as the page sent it.
std::string not_allowed_text(std::string_view key);

// "plugin:" + component + "|" + command; a "core:<group>" manifest's component is the group.
std::string command_key(std::string_view manifest_key, std::string_view command);

// A set of permission references granted to windows or web views of one kind of content.
struct Capability {
  std::string_view identifier;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  bool local;
  std::span<const std::string_view> permissions;
};

// `main-window`: window "main", our own content, the references of the page's needs.
const Capability& main_window_capability();

struct ResolvedCapability {
  GrantMap grants;
  GrantMap denials;
  std::vector<std::pair<std::string, Scope>> global_scopes; // by manifest key, in key order
};

// Resolves each reference in order: "<key>:default" stands for the default set's members
// (resolved recursively), any other reference splits at its last ":" into a manifest key
// and a permission (or set). Every occurrence adds one record. A reference that names
// nothing, or a set that names itself, fails (`Other`).
Result<ResolvedCapability> resolve_capability(const PermissionCatalogue& catalogue, const Capability& capability);

} // namespace lodera::appconfig
