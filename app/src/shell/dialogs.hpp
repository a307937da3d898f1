#pragma once
// The file and folder dialog behind "plugin:dialog|open". The dialog never runs a loop of
// its own: `open` shows it and returns at once, and the answer comes later through
// `done`, on the event-loop thread. Tests answer through a provider of their own.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

namespace lodera::shell {

struct OpenDialogOptions {
  bool directory = false; // choose a folder rather than files
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path; // where the dialog starts
  bool operator==(const OpenDialogOptions&) const = default;
};

class DialogProvider {
public:
  // The chosen paths, or nothing when the user cancelled.
  using Done = std::function<void(std::optional<std::vector<std::string>>)>;
  virtual ~DialogProvider() = default;
  // Shows the dialog and returns at once; `done` is called exactly once.
  virtual void open(const OpenDialogOptions& options, Done done) = 0;
};

// Qt's QFileDialog, window-modal over `parent`, opened with `open()`.
class QtDialogProvider final : public DialogProvider {
public:
  void set_parent(QWidget* parent) { m_parent = parent; }
  void open(const OpenDialogOptions& options, Done done) override;

private:
  QPointer<QWidget> m_parent;
};

} // namespace lodera::shell
