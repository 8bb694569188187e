// The program's entry point: the application, the main window and its message loop.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "ErrorBox.h"
#include "MainUnit.h"
#include "ProcessLimits.h"
#include "Richlogclass.h"
#include "RuleEngine.h"
#include "SocketPath.h"
#include "TermSignals.h"
#include "Translations.h"
#include "Usage.h"

namespace {

// "--service" and "ctl" belong to the service's program beside this one, which needs no window libraries:
// this process becomes that program, with the same arguments.
[[noreturn]] void HandOver(char** argv) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]);
    std::string::size_type slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "pairlane-service";
    ::execv(path.c_str(), argv);
    std::fprintf(stderr, "pairlane: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    platform::RaiseDescriptorLimit();
    std::string attachPath;
    bool attachNamed = false;
    if (argc > 1) {
        const std::string first = argv[1];
        if (first == "--service" || first == "ctl") HandOver(argv);
        if (first == "--attach") {
            if (argc != 3 || argv[2][0] == '\0') {
                std::fputs("pairlane: --attach takes one control socket path; try 'pairlane --help'\n", stderr);
                return 2;
            }
            attachPath = argv[2];
            attachNamed = true;
        }
        if (control::AnswerInfoArgument(first)) return 0;
        if (!attachNamed) {
            std::fprintf(stderr, "pairlane: unknown argument '%s'; try 'pairlane --help'\n", first.c_str());
            return 2;
        }
    }
    // The window takes no further arguments: Qt is given the program name only.
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication application(qtArgc, qtArgv);
    InstallQtTranslations();
    int status = 0;
    RunHandler([&] {
        // A running service (or another window on these settings) is looked for before any settings are
        // read: attached, the rules are the service's and this process runs none of its own.
        std::string why;
        std::unique_ptr<TRuleEngine> engine = FindService(attachPath, why);
        if (!engine && attachNamed) {
            std::fprintf(stderr, "pairlane: cannot attach to %s\n", why.c_str());
            if (DisplayPresent())
                ShowErrorBox(QStringLiteral("Не удалось подключиться к службе: %1").arg(QString::fromStdString(why)));
            status = 1;
            return;
        }
        // Not attached: this window runs the rules, so it must own the settings folder.
        if (!engine && !OwnSettingsFolder()) {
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
        std::unique_ptr<TMainForm> form(MainForm = new TMainForm(nullptr, std::move(engine)));
        // A system service this user may not reach gets one line with the way in; the window runs its own.
        if (const std::string hint =
                form->Engine().Remote() ? std::string() : ServiceAccessHint(control::SystemSocketPath());
            !hint.empty())
            ReLog.AddLine(clRed, MString::FromUtf8(hint));
        else if (!why.empty())
            ReLog.AddLine(0x800000, u"Служба не подключена (" + MString::FromUtf8(why) + u"); окно ведёт свои правила.");
        if (auto* local = dynamic_cast<TLocalEngine*>(&form->Engine())) {
            // Without a service the window serves the same control socket, so that `pairlane ctl` and a
            // second window reach it.
            if (const std::string path = control::UserSocketPath(); !path.empty()) {
                try {
                    local->Serve(path);
                } catch (const std::exception& e) {
                    ReLog.AddLine(clRed, u"Управление окном недоступно: " + MString::FromUtf8(e.what()));
                }
            }
        }
        form->show();
        QApplication::exec();
        // After a signal, or without a display, nobody could close an error box: a failed save is
        // reported on standard error and in the exit status.
        status = form->Finish(signalled || !DisplayPresent());
    });
    return status;
}
