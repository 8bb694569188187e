// Runs the window's tests inside one QApplication, away from the machine's and the user's settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include "Folders.h"
#include "QtText.h"
#include "Translations.h"

namespace {

// Every test runs on a settings folder of its own; this one only catches a test that forgets to.
class SettingsGuard : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(Folder.isValid());
        qputenv("XDG_CONFIG_HOME", Folder.filePath(QStringLiteral("config")).toUtf8());
        SetCommonAppDataRoot(ToMString(Folder.filePath(QStringLiteral("no-shared-folder"))));
    }
    void TearDown() override { SetCommonAppDataRoot(MString()); }

private:
    QTemporaryDir Folder;
};

}  // namespace

int main(int argc, char** argv) {
    // Listing the tests (test discovery) runs without the test's environment; the window needs a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    InstallQtTranslations();  // as the program does
    ::testing::AddGlobalTestEnvironment(new SettingsGuard);
    return RUN_ALL_TESTS();
}
