// Stand-in until the reconciliation pass lands: every run ends with this error.
#include "sync/pass.hpp"

namespace lodera::sync {

Result<PassSummary> sync_pass(SyncContext&) { return fail(AppError::other("passe de synchronisation absente")); }

} // namespace lodera::sync
