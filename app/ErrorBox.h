// The standard error box, and the guard that shows a failing handler's message in it.
#pragma once

#include <exception>
#include <functional>

#include <QString>

#include "Exception.h"
#include "QtText.h"

/// False when no one can see a window or close a box (Qt's offscreen or minimal platform).
bool DisplayPresent();

/// Shows a message in the error box; by default a modal QMessageBox::critical titled "Pairlane", and
/// without a display a line on standard error instead. Tests replace it so that nothing blocks.
extern std::function<void(const QString& message)> ErrorBoxHook;

/// Shows the message through ErrorBoxHook. Main thread only.
void ShowErrorBox(const QString& message);

/// Runs an event handler; a failure that leaves it is shown in the error box instead of reaching Qt's
/// event loop, which cannot carry exceptions. Returns false when the handler failed.
template <class Handler>
bool RunHandler(Handler&& handler) {
    try {
        handler();
        return true;
    } catch (const Exception& e) {
        ShowErrorBox(ToQString(e.Message));
    } catch (const std::exception& e) {
        ShowErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowErrorBox(QString());
    }
    return false;
}
