// The program's entry point: the application, the main window and its message loop.
#include <memory>

#include <QApplication>
#include <QSocketNotifier>

#include "ErrorBox.h"
#include "MainUnit.h"
#include "TermSignals.h"
#include "Translations.h"

int main(int argc, char** argv) {
    // The program takes no command-line arguments: Qt is given the program name only.
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication application(qtArgc, qtArgv);
    InstallQtTranslations();
    int status = 0;
    RunHandler([&status] {
        if (!OwnSettingsFolder()) {
            status = 1;
            return;
        }
        platform::TermSignals termSignals;
        QSocketNotifier notifier(termSignals.Fd(), QSocketNotifier::Read);
        bool signalled = false;
        // SIGTERM and SIGINT close the window as the operator would; a second one ends the process.
        QObject::connect(&notifier, &QSocketNotifier::activated, [&termSignals, &signalled] {
            termSignals.Drain();
            termSignals.RestoreDefaults();
            signalled = true;
            if (MainForm) MainForm->close();
            QCoreApplication::quit();  // also ends an error box's loop that may be open
        });
        std::unique_ptr<TMainForm> form(MainForm = new TMainForm());
        form->show();
        QApplication::exec();
        // After a signal, or without a display, nobody could close an error box: a failed save is
        // reported on standard error and in the exit status.
        status = form->Finish(signalled || !DisplayPresent());
    });
    return status;
}
