// Desktop notifications through the session bus or the tray.
#include "DesktopNotice.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace {

// Whether a session bus can be reached without starting one: libdbus would otherwise try to launch a
// bus of its own (dbus-launch) for a window started outside a desktop session.
bool SessionBusKnown() {
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

}  // namespace

void ShowDesktopNotice(const QString& title, const QString& body) {
    if (SessionBusKnown()) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
            QVariantMap hints;
            hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(2)));  // critical: stays until seen
            hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("pairlane"));
            call << QStringLiteral("Pairlane") << 0u << QStringLiteral("pairlane") << title << body << QStringList()
                 << hints << -1;
            // Sent without waiting for the answer: a busy or missing service costs the window nothing.
            if (bus.send(call)) return;
        }
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    static QSystemTrayIcon* tray = nullptr;
    if (tray == nullptr) {
        tray = new QSystemTrayIcon(QApplication::windowIcon(), qApp);
        tray->setToolTip(QStringLiteral("Pairlane"));
        tray->show();
    }
    tray->showMessage(title, body, QSystemTrayIcon::Warning, 15000);
}
