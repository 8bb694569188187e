// The standard error box.
#include "ErrorBox.h"

#include <QApplication>
#include <QMessageBox>

namespace {
void ShowCriticalBox(const QString& message) {
    QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("Pairlane"), message);
}
}  // namespace

std::function<void(const QString& message)> ErrorBoxHook = ShowCriticalBox;

void ShowErrorBox(const QString& message) {
    if (ErrorBoxHook) ErrorBoxHook(message);
}
