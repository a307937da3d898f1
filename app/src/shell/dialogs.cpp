/*
 * Shows a file dialog without blocking and turns its outcome into one call of `done`. Two signals
 * can end the wait, `finished` and `destroyed`. They share one callback slot through `pending`,
 * and whichever comes first empties it, so the other finds nothing left to call.
 */
#include "shell/dialogs.hpp"

#include <memory>

#include <QDir>
#include <QFileDialog>

namespace lodera::shell {

void QtDialogProvider::open(const OpenDialogOptions& options, Done done) {
  auto* dialog = new QFileDialog(m_parent.data());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("lodera-open-dialog"));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  if (options.directory) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    // `directory` wins: with both flags set, the user still picks a single folder.
    dialog->setFileMode(options.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  if (options.title) dialog->setWindowTitle(QString::fromStdString(*options.title));
  if (options.default_path) dialog->setDirectory(QString::fromStdString(*options.default_path));

  // `finished` comes once, for an accept and for a cancel or close alike.
  auto pending = std::make_shared<Done>(std::move(done));
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, pending](int result) {
    if (!*pending) return;
    // Emptied before answering, because WA_DeleteOnClose destroys the dialog afterwards and that
    // signal looks at the same slot.
    Done answer = std::exchange(*pending, nullptr);
    if (result != QDialog::Accepted) return answer(std::nullopt);
    std::vector<std::string> paths;
    for (const QString& file : dialog->selectedFiles()) paths.push_back(QDir::toNativeSeparators(file).toStdString());
    if (paths.empty()) return answer(std::nullopt);
    answer(std::move(paths));
  });
  // A dialog destroyed without finishing (its parent went first) still answers.
  QObject::connect(dialog, &QObject::destroyed, [pending] {
    // Only `pending` is touched: the QFileDialog part of the object is already gone.
    if (*pending) std::exchange(*pending, nullptr)(std::nullopt);
  });
  dialog->open();
}

} // namespace lodera::shell
