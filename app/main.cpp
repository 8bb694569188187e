// The program's entry point: the application, the main window and its message loop.
#include <memory>

#include <QApplication>
#include <QSocketNotifier>

#include "ErrorBox.h"
#include "MainUnit.h"
#include "ProcessLimits.h"
#include "TermSignals.h"

int main(int argc, char** argv) {
    platform::RaiseDescriptorLimit();
    // The program takes no command-line arguments: Qt is given the program name only.
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication application(qtArgc, qtArgv);
    RunHandler([] {
        platform::TermSignals termSignals;
        QSocketNotifier notifier(termSignals.Fd(), QSocketNotifier::Read);
        // SIGTERM and SIGINT close the window as the operator would; a second one ends the process.
        QObject::connect(&notifier, &QSocketNotifier::activated, [&termSignals] {
            termSignals.Drain();
            termSignals.RestoreDefaults();
            if (MainForm) MainForm->close();
            QCoreApplication::quit();  // also ends an error box's loop that may be open
        });
        std::unique_ptr<TMainForm> form(MainForm = new TMainForm());
        form->show();
        QApplication::exec();
    });
    return 0;
}
