// Desktop notifications: the freedesktop notifications service on the session bus, or the tray's message.
#pragma once

#include <QString>

/// Shows title and body as a desktop notification, without waiting for anyone: through the freedesktop
/// notifications service (org.freedesktop.Notifications on the session bus) when a session bus is there,
/// else as the system tray's message where a tray exists; nothing otherwise (the journal and the
/// caption still say it). Main thread.
void ShowDesktopNotice(const QString& title, const QString& body);
