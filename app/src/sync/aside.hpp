#pragma once
// Vault folders set aside. A pass deletes a vault folder by moving it, in one step, under
// a name every run ignores, looking at what it holds there, then deleting it: a file
// another computer puts or moves into the folder from then on finds no folder there
// instead of landing in one about to go. What came in before the move is found in the
// folder set aside, which then goes back in sight. A pass stopped between those steps
// leaves the folder aside; the next pass (on any computer) puts it back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sync/plan.hpp"

namespace lodera::sync {

struct SyncContext;

// The name a vault folder takes while a pass deletes it: ".lodera-aside-<8 hex digits>-"
// then its own name, cut on a character boundary to 255 bytes. It starts with ".lodera",
// so every run (an older one too) leaves it out of its listing, and no file of the folder
// can bear it, since such a name is never sent.
std::string aside_name(std::string_view name, std::uint32_t tag);
// The name a folder set aside had, when `name` is such a name.
std::optional<std::string_view> aside_original(std::string_view name);

// Deletes the vault's folder at `path` through the aside name with `tag`, only while it
// holds nothing the pass did not see (`listing`). Answers true when it is gone (deleted,
// or gone already), false when it was put back (or moved meanwhile) for the next pass.
Result<bool> delete_through_aside(SyncContext& context, const RemoteListing& listing, const std::string& path,
                                  std::uint32_t tag);

// Moves a vault folder set aside back to `path`, or, when `path` was taken meanwhile,
// beside it under a conflict copy's name free in the folder and in the vault (`listing`
// is what the pass saw there): it is never left out of sight. Answers the path it now
// has, none when it was gone already.
Result<std::optional<std::string>> put_back_aside(SyncContext& context, const RemoteListing& listing,
                                                  const std::string& aside, const std::string& path);

// At the start of a pass: the folders a stopped pass left aside (`asides`, as the walk
// found them) go back in sight, since what that pass saw in them is lost. A failure is
// logged and tried again at the next pass. Answers the paths they now have, which this
// pass leaves alone (it did not list them).
std::vector<std::string> restore_asides(SyncContext& context, const RemoteListing& listing,
                                        const std::vector<std::string>& asides);

} // namespace lodera::sync
