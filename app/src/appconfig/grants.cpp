/*
 * Turns a capability's permission references into grant records by command key, and decides from
 * them whether a call may go ahead. resolve_capability fills one record with the capability's
 * windows, web views and origin, and Resolver copies it under the commands its references reach,
 * following sets through the catalogue. The results pass through std::map, so the GrantMap vectors
 * come out sorted, which the binary search in find_grants relies on. AccessRules::resolve then
 * looks the key up, lets a denial win over grants, and filters the records by the caller's origin
 * and labels.
 */
#include "appconfig/grants.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace lodera::appconfig {
namespace {

constexpr std::string_view kMain[] = {"main"};

// The references of the main window. Of "process" only `restart` (its default set would
// open `exit` too); `open_path`, outside the opener's default set, is named by itself.
constexpr std::string_view kMainWindowPermissions[] = {
    "core:default",          "dialog:default",        "dialog:allow-open",
    "dialog:allow-message",  "log:default",           "notification:default",
    "opener:default",        "opener:allow-open-url", "opener:allow-open-path",
    "process:allow-restart", "updater:default",
};

// The empty third field means no web view patterns, so for this capability only the window label
// can satisfy a grant.
constexpr Capability kMainWindow{"main-window", kMain, {}, true, kMainWindowPermissions};

// fnmatch needs null-terminated text, hence the copy of the label. With no flags '*' also matches
// '/', and a non-zero result, errors included, counts as no match.
bool glob_matches(const std::string& pattern, std::string_view label) {
  return ::fnmatch(pattern.c_str(), std::string(label).c_str(), 0) == 0;
}

// The map must be sorted by key, as to_grant_map leaves it; in an unsorted one a present key could
// be missed. The pointer refers into the map.
const std::vector<PermissionGrant>* find_grants(const GrantMap& map, std::string_view key) {
  auto it = std::lower_bound(map.begin(), map.end(), key,
                             [](const auto& entry, std::string_view k) { return std::string_view(entry.first) < k; });
  return it != map.end() && it->first == key ? &it->second : nullptr;
}

// Collects the result of one resolve_capability call. `record` is a template copied for each
// command, so a command reached by two references gets two equal records. `catalogue` is a
// reference and must outlive the resolver.
struct Resolver {
  const PermissionCatalogue& catalogue;
  PermissionGrant record;
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> grants;
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> denials;
  std::map<std::string, Scope, std::less<>> scopes;

  void add_permission(std::string_view manifest_key, const Permission& permission) {
    for (const std::string& command : permission.commands_allowed)
      grants[command_key(manifest_key, command)].push_back(record);
    for (const std::string& command : permission.commands_denied)
      denials[command_key(manifest_key, command)].push_back(record);
    // Values with no command widen the component's global scope.
    const bool has_values = permission.scope_allowed || permission.scope_denied;
    if (has_values && permission.commands_allowed.empty() && permission.commands_denied.empty()) {
      // Filed under the whole manifest key: "core:path" stays as it is here, while command_key
      // shortens it to "path". Values from several permissions are appended, duplicates kept.
      Scope& scope = scopes[std::string(manifest_key)];
      if (permission.scope_allowed)
        scope.allow.insert(scope.allow.end(), permission.scope_allowed->begin(), permission.scope_allowed->end());
      if (permission.scope_denied)
        scope.deny.insert(scope.deny.end(), permission.scope_denied->begin(), permission.scope_denied->end());
    }
  }

  Result<void> add_set(std::string_view manifest_key, const PermissionSet& set, int depth) {
    // The catalogue nests two deep ("core" -> "core:path"); anything deeper is a loop.
    if (depth > 8) return fail(AppError::other(fmt::format("ensemble {}:{} sans fin", manifest_key, set.identifier)));
    for (const std::string& member : set.members) {
      // A member without a colon belongs to the set's own manifest; one with a colon is a full
      // reference. Depth grows by one either way, so a set holding itself, entered at 0, fails on
      // reaching 9.
      Result<void> added = member.find(':') == std::string::npos ? add_local(manifest_key, member, depth + 1)
                                                                 : add_reference(member, depth + 1);
      if (!added) return added;
    }
    return {};
  }

  Result<void> add_local(std::string_view manifest_key, std::string_view identifier, int depth) {
    const PermissionManifest* manifest = find_manifest(catalogue, manifest_key);
    if (!manifest) return fail(AppError::other(fmt::format("permission inconnue : {}", manifest_key)));
    // Order decides between equal names: the default set first, then a permission, then a set.
    // Without a default set, "default" is looked up like other names.
    if (identifier == "default" && manifest->default_set) return add_set(manifest_key, *manifest->default_set, depth);
    if (auto p = manifest->permissions.find(identifier); p != manifest->permissions.end()) {
      add_permission(manifest_key, p->second);
      return {};
    }
    if (auto s = manifest->sets.find(identifier); s != manifest->sets.end())
      return add_set(manifest_key, s->second, depth);
    return fail(AppError::other(fmt::format("permission inconnue : {}:{}", manifest_key, identifier)));
  }

  Result<void> add_reference(std::string_view reference, int depth) {
    // The last colon splits, since a manifest key may hold one itself: "core:path:default" gives
    // "core:path" and "default".
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos)
      return fail(AppError::other(fmt::format("permission inconnue : {}", reference)));
    return add_local(reference.substr(0, colon), reference.substr(colon + 1), depth);
  }
};

GrantMap to_grant_map(std::map<std::string, std::vector<PermissionGrant>, std::less<>>&& map) {
  GrantMap out;
  out.reserve(map.size());
  for (auto& [key, records] : map) out.emplace_back(key, std::move(records));
  return out;
}

} // namespace

std::string command_key(std::string_view manifest_key, std::string_view command) {
  std::string_view component = manifest_key;
  // Drops the five characters of "core:", so "core:path" with "join" gives "plugin:path|join";
  // plain "core" has no colon and stays.
  if (component.starts_with("core:")) component.remove_prefix(5);
  return fmt::format("plugin:{}|{}", component, command);
}

const Capability& main_window_capability() { return kMainWindow; }

Result<ResolvedCapability> resolve_capability(const PermissionCatalogue& catalogue, const Capability& capability) {
  PermissionGrant record;
  record.window_patterns.assign(capability.windows.begin(), capability.windows.end());
  record.webview_patterns.assign(capability.webviews.begin(), capability.webviews.end());
  record.local = capability.local;
  Resolver resolver{catalogue, std::move(record), {}, {}, {}};
  for (std::string_view reference : capability.permissions) {
    if (auto added = resolver.add_reference(reference, 0); !added) return fail(added.error());
  }
  ResolvedCapability resolved;
  resolved.grants = to_grant_map(std::move(resolver.grants));
  resolved.denials = to_grant_map(std::move(resolver.denials));
  for (auto& [key, scope] : resolver.scopes) resolved.global_scopes.emplace_back(key, std::move(scope));
  return resolved;
}

std::string not_allowed_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

const Scope* AccessRules::global_scope(std::string_view component) const {
  for (const auto& [name, scope] : global_scopes)
    if (name == component) return &scope;
  return nullptr;
}

AccessRules::Decision AccessRules::resolve(std::string_view key, std::string_view window_label,
                                           std::string_view webview_label, const CallOrigin& origin) const {
  // Starts out as a refusal, so an early return that leaves it untouched denies the call.
  Decision decision;
  // No manifest covers the program's own commands: from our own content they pass.
  if (!key.starts_with("plugin:") && origin.local && !app_manifest_present) {
    decision.unchecked = true;
    return decision;
  }
  // A denial goes by key alone: its windows and origin are not compared, so one entry refuses the
  // command to every caller.
  if (find_grants(command_denials, key)) return decision;
  const auto* records = find_grants(command_grants, key);
  if (!records) return decision;
  for (const PermissionGrant& grant : *records) {
    const bool context_ok =
        grant.local ? origin.local : (!origin.local && glob_matches(grant.remote_url_pattern, origin.url));
    if (!context_ok) continue;
    // One matching label is enough, of the web view or of the window. With both pattern lists
    // empty the grant matches nobody.
    const bool label_ok = std::any_of(grant.webview_patterns.begin(), grant.webview_patterns.end(),
                                      [&](const std::string& p) { return glob_matches(p, webview_label); }) ||
                          std::any_of(grant.window_patterns.begin(), grant.window_patterns.end(),
                                      [&](const std::string& p) { return glob_matches(p, window_label); });
    if (label_ok) decision.grants.push_back(grant);
  }
  return decision;
}

} // namespace lodera::appconfig
