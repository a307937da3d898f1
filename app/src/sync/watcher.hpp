#pragma once
// Watches the synchronised folder and marks a pending change.

namespace lodera::sync {

class FolderWatcher {
public:
  virtual ~FolderWatcher() = default;
};

} // namespace lodera::sync
