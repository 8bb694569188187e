// The standard error box.
#include "ErrorBox.h"

#include <cstdio>

#include <QApplication>
#include <QMessageBox>

namespace {
// Sends messages through a replaceable hook, which by default opens a modal box or, where
// DisplayPresent() is false, writes to standard error.
void ShowCriticalBox(const QString& message) {
    if (!DisplayPresent()) {
        // A modal box nobody can see would never close.
        std::fprintf(stderr, "pairlane: %s\n", message.toUtf8().constData());
        return;
    }
    QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("Pairlane"), message);
}
}  // namespace

bool DisplayPresent() {
    const QString platform = QGuiApplication::platformName();
    return platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal");
}

std::function<void(const QString& message)> ErrorBoxHook = ShowCriticalBox;

void ShowErrorBox(const QString& message) {
    // Calling an empty std::function would throw, so an emptied hook drops the message.
    if (ErrorBoxHook) ErrorBoxHook(message);
}
