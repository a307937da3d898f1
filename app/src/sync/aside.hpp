#pragma once
// Vault folders set aside. A pass deletes a vault folder by moving it, in one step, under
// a name every run ignores, looking at what it holds there, then deleting it: a file
// another computer puts or moves into the folder from then on finds no folder there
// instead of landing in one about to go. What came in before the move is found in the
// folder set aside, which then goes back in sight. A pass stopped between those steps
// leaves the folder aside; the next pass (on any computer) puts it back. A file renamed
// between two spellings of its name on a vault that ignores case passes through such a
// name too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sync/plan.hpp"

namespace lodera::sync {

struct SyncContext;

// The name a vault folder takes while a pass deletes it (and a file between two
// spellings): ".lodera-aside-<8 hex digits>-" then its own name, cut on a character boundary to 255 bytes. It starts
// with ".lodera", so every run (an older one too) leaves it out of its listing, and no file of the folder can bear it,
// since such a name is never sent.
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

// At the start of a pass: what a stopped pass left aside (`asides`, as the walk found
// them: folders it was deleting, files it was renaming between two spellings) goes back
// in sight, since what that pass saw there is lost; a file so takes the name it was
// going to. A name the aside name could not hold whole is found again among the rows
// and the scan of its folder (`rows`, `local`). A failure is logged and tried again at
// the next pass. Answers the paths they now have, which this pass leaves alone (it did
// not list them).
std::vector<std::string> restore_asides(SyncContext& context, const RemoteListing& listing,
                                        const std::vector<std::string>& asides, const RowMap& rows,
                                        const LocalScan& local);

// Renames the vault's file `from` to `to`, another spelling of the same name, on a vault
// that ignores case (where a MOVE between them finds the target taken by the file
// itself): a MOVE to its aside name with `tag`, then one to `to`, neither replacing
// anything. Answers false when it is left for the next pass (the file moved meanwhile,
// the new spelling taken, or a name too long to carry whole), the file then back under
// `from` or beside it; a pass stopped between the two is finished by the next one.
Result<bool> rename_case_only(SyncContext& context, const RemoteListing& listing, const std::string& from,
                              const std::string& to, std::uint32_t tag);

} // namespace lodera::sync
