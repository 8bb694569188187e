// The main window: its components, start and end, the About tab and the site link.
#include "MainUnit.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QColorDialog>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QPlainTextEdit>
#include <QUrl>

#include "AboutPicture.h"
#include "AppFixture.h"
#include "ClickLabel.h"
#include "ColorSwatch.h"
#include "Exception.h"
#include "LabeledEdit.h"
#include "QtText.h"
#include "Richlogclass.h"
#include "Rules.h"
#include "Settings.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QHostAddress>
#include <QTcpServer>
#include "LogView.h"
#include "RuleTable.h"
#include "TMemIniFile.h"

/// Takes the URLs QDesktopServices would hand to the browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Kept in the order of arrival, so a test can check both how often a link was opened and where
    // it led.
    std::vector<QUrl> Opened;
public slots:
    // Qt calls this slot by its name, given as a string in SiteLabelOpensTheSite. Renaming it
    // means changing that string too, and the class needs the moc include at the end of the file.
    void Open(const QUrl& url) { Opened.push_back(url); }
};

namespace {

using MainWindowTest = AppTest;

TEST_F(MainWindowTest, WindowTabsAndPlaces) {
    TMainForm& form = OpenForm();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Pairlane"));
    EXPECT_EQ(form.size(), QSize(638, 403)) << "the form's size is the one it opens with";
    EXPECT_EQ(form.minimumSize(), QSize(638, 403)) << "and the smallest it takes";
    EXPECT_GT(form.maximumSize().width(), 638) << "the operator may enlarge it";
    EXPECT_FALSE(form.windowIcon().isNull());
    const QPoint screenCentre = form.screen()->availableGeometry().center();
    EXPECT_LE((form.geometry().center() - screenCentre).manhattanLength(), 4) << "centred on the screen";
    // The size is set in pixels, so the fixed places checked below do not depend on the screen's
    // resolution in dots per inch.
    EXPECT_EQ(form.font().pixelSize(), 11);

    // An ASSERT, because the checks that follow address the tabs by index.
    ASSERT_EQ(form.PageControl1->count(), 3);
    EXPECT_EQ(form.PageControl1->tabText(0), QStringLiteral("Настройки"));
    EXPECT_EQ(form.PageControl1->tabText(1), QStringLiteral("Журнал"));
    EXPECT_EQ(form.PageControl1->tabText(2), QStringLiteral("О программе"));
    EXPECT_EQ(form.PageControl1->currentWidget(), form.OptionsTS);

    const struct {
        const char* Name;
        QWidget* Widget;
        // Left, top, width and height within the widget's parent, so a group box inside AddRuleGB
        // is measured from that box and not from the tab.
        QRect Place;
    } places[] = {
        {"ProxySG", form.ProxySG, {3, 3, 621, 206}},
        {"AddRuleGB", form.AddRuleGB, {3, 215, 621, 154}},
        {"GroupBox1", form.GroupBox1, {10, 19, 143, 126}},
        {"GroupBox2", form.GroupBox2, {185, 19, 144, 126}},
        {"GroupBox3", form.GroupBox3, {353, 19, 120, 126}},
        {"LogTypeRG", form.LogTypeRG, {3, 14, 113, 74}},
        {"ApplyRuleBitBtn", form.ApplyRuleBitBtn, {504, 68, 75, 25}},
        {"Image1", form.Image1, {1, -1, 318, 369}},
        {"Label2", form.Label2, {344, 32, 259, 80}},
        {"Label3", form.Label3, {344, 118, 283, 136}},
        {"GoToSiteLabel", form.GoToSiteLabel, {337, 295, 282, 34}},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(p.Name);
        // The grid sits in the splitter that also holds the journal under it: its place is on the tab page.
        const QRect place = p.Widget == form.ProxySG ? QRect(p.Widget->mapTo(form.OptionsTS, QPoint()), p.Widget->size())
                                                     : p.Widget->geometry();
        EXPECT_EQ(place, p.Place);
    }
    // The lower pane of the splitter exists from the start with no height. The grid thus has the
    // full 206 pixels until someone drags the splitter open.
    EXPECT_EQ(form.GridLog->height(), 0) << "the journal under the grid is closed at first";
    EXPECT_EQ(form.BuildDateLabel->pos(), QPoint(3, 359));
    EXPECT_EQ(form.Port1Edit->geometry().topLeft(), QPoint(10, 56));
    EXPECT_EQ(form.Port1Edit->width(), 41);
    EXPECT_EQ(form.Host2Edit->geometry().topLeft(), QPoint(11, 96));
    EXPECT_EQ(form.Host2Edit->width(), 121);
    EXPECT_LT(form.Port1Edit->EditLabel->geometry().bottom(), form.Port1Edit->geometry().top());
}

TEST_F(MainWindowTest, EditorCaptionsAndItems) {
    TMainForm& form = OpenForm();
    EXPECT_EQ(form.AddRuleGB->title(), QStringLiteral("Создать/изменить правило"));
    EXPECT_EQ(form.GroupBox1->title(), QStringLiteral("Сокет 1"));
    EXPECT_EQ(form.GroupBox2->title(), QStringLiteral("Сокет 2"));
    EXPECT_EQ(form.GroupBox3->title(), QStringLiteral("Журнал"));
    EXPECT_EQ(form.LogTypeRG->title(), QStringLiteral("Представлять как"));
    EXPECT_EQ(form.Label1->text(), QStringLiteral("<->"));
    EXPECT_EQ(form.ApplyRuleBitBtn->text(), QStringLiteral("Применить"));
    EXPECT_EQ(form.Port1Edit->EditLabel->text(), QStringLiteral("Порт"));
    EXPECT_EQ(form.Host1Edit->EditLabel->text(), QStringLiteral("Адрес сервера"));
    EXPECT_EQ(form.DeleteItem->text(), QStringLiteral("Удалить"));
    // Both sockets offer the same two roles in the same order: index 0 is the server, index 1 the
    // client. Code that goes by the index depends on this order.
    for (QComboBox* box : {form.TypeCB1, form.TypeCB2}) {
        ASSERT_EQ(box->count(), 2);
        EXPECT_EQ(box->itemText(0), QStringLiteral("Сервер"));
        EXPECT_EQ(box->itemText(1), QStringLiteral("Клиент"));
    }
    // The button ids are part of the check: 0 stands for ASCII and 1 for HEX.
    EXPECT_EQ(form.LogTypeItems->button(0)->text(), QStringLiteral("ASCII"));
    EXPECT_EQ(form.LogTypeItems->button(1)->text(), QStringLiteral("HEX"));
    EXPECT_TRUE(form.ColorEdit->isReadOnly());
    EXPECT_EQ(form.ProxySG->model()->columnCount(), 5);
    // Five columns of 120 take 600 of the grid's 621 pixels.
    for (int column = 0; column < 5; ++column) EXPECT_EQ(form.ProxySG->columnWidth(column), 120);
    EXPECT_EQ(form.ProxySG->editTriggers(), QAbstractItemView::NoEditTriggers);
}

TEST_F(MainWindowTest, JournalViewIsReadOnlyAndRendersCyrillic) {
    TMainForm& form = OpenForm();
    EXPECT_TRUE(form.LogRE->isReadOnly());
    EXPECT_EQ(form.LogRE->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_NE(form.LogRE->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form.LogRE->font().pixelSize(), 11);
    // QFontInfo tells which font is really used, which may differ from the one asked for, so
    // either of the two families is accepted.
    const QFontInfo used(form.LogRE->font());
    EXPECT_TRUE(used.family() == QStringLiteral("Tahoma") || used.family() == QStringLiteral("DejaVu Sans"))
        << used.family().toStdString();
    const QFontMetrics metrics(form.LogRE->font());
    // The sample includes Ё and ё, which lie outside the contiguous Unicode range from А to я and
    // so have to be checked separately.
    for (QChar c : QStringLiteral("АктивированЖжЯяЁё")) EXPECT_TRUE(metrics.inFont(c)) << static_cast<int>(c.unicode());
}

TEST_F(MainWindowTest, StartAttachesTheJournalWithoutArchiveAndStartsNoPair) {
    // The file has to be there before OpenForm, because the form loads the rules while it is being
    // built.
    WriteIni({{5001, 5002, u"", u"", false, 0}, {6001, 502, u"", u"10.0.0.7", true, 255}});
    // Set to true first, so that the false found below shows that the form's start turned it off.
    ReLog.ArchiveEnabled = true;
    TMainForm& form = OpenForm();
    EXPECT_EQ(Rules.Count(), 2);
    EXPECT_EQ(SettingsFolder.Str(), ToMString(Home.filePath(QStringLiteral("config/Pairlane/"))).Str());
    EXPECT_NE(SettingsFile, nullptr);
    EXPECT_NE(ReLog.View, nullptr);
    EXPECT_FALSE(ReLog.ArchiveEnabled);
    // A missing Proxy means the pair is not running. The rules are loaded at the start, but no
    // socket is opened until CheckTimerTimer runs.
    for (std::int32_t i = 0; i < Rules.Count(); ++i) EXPECT_EQ(Rules.At(i)->Proxy, nullptr) << "the first tick starts them";

    ReLog.AddLine(clRed, MString(u"Проверка журнала"));
    // The flush is made by hand, so the test does not have to wait for the timer to bring the line
    // to the view.
    ReLog.Flush();
    // The stamp depends on the clock, so the comparison starts at the separator after it.
    EXPECT_TRUE(form.LogRE->toPlainText().contains(QStringLiteral(" > Проверка журнала")));
}

TEST_F(MainWindowTest, ClosingSavesTheRulesAndStopsEverything) {
    // A hexadecimal port and a stray key show that the file is written anew by the window's end.
    QDir().mkpath(QFileInfo(IniPath()).path());
    {
        // The inner block closes the file at its end, so its content is on disk before the form
        // reads it.
        QFile file(IniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The dollar sign marks a hexadecimal number: $1389 is 4096 + 768 + 128 + 9 = 5001.
        // Finding "Port1=5001" afterwards proves that the file was rewritten from the loaded
        // rules.
        file.write("[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=$1389\r\nPort2=5002\r\n\r\n");
    }
    OpenForm();
    ASSERT_EQ(Rules.Count(), 1);
    CloseForm();

    // Rules and SettingsFile are globals that outlive the window, so closing has to empty the one
    // and reset the other to null.
    EXPECT_EQ(Rules.Count(), 0);
    EXPECT_EQ(SettingsFile, nullptr);
    EXPECT_EQ(ReLog.View, nullptr) << "the view went with the window";
    const std::string saved = ReadIni();
    EXPECT_NE(saved.find("Port1=5001"), std::string::npos) << saved;
    // AsHex was not in the file that was loaded, so the save writes a rule's defaults out too.
    EXPECT_NE(saved.find("AsHex=0"), std::string::npos) << saved;
}

// The final save needs a descriptor of its own: at the descriptor limit it gets one because the pairs
// stop before it (their sockets close first).
TEST_F(MainWindowTest, TheFinalSaveFindsADescriptorAtTheLimit) {
    QTcpServer probe1, probe2;  // two free ports
    // Port 0 lets the system choose. Both probes listen at the same time, so the two ports are
    // sure to differ, and they are closed afterwards to let the pair take them.
    ASSERT_TRUE(probe1.listen(QHostAddress::Any, 0) && probe2.listen(QHostAddress::Any, 0));
    const int port1 = probe1.serverPort(), port2 = probe2.serverPort();
    probe1.close();
    probe2.close();
    QDir().mkpath(QFileInfo(IniPath()).path());
    {
        QFile file(IniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=%1\r\nPort2=%2\r\n\r\n")
                       .arg(port1)
                       .arg(port2)
                       .toUtf8());
    }
    TMainForm& form = OpenForm();
    // The tick is called directly, so the pair is running for certain before the descriptors are
    // counted.
    form.CheckTimerTimer();  // the pair starts: its two listening sockets hold descriptors
    ASSERT_NE(Rules.At(0)->Proxy, nullptr);

    // Every descriptor taken: the limit just above the highest in use, and the holes below it filled.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    // The entries of this folder are named after the descriptor numbers, so the largest name is
    // the highest descriptor in use. The listing may include the one opened to read the folder;
    // the hole it leaves is filled below.
    for (const QFileInfo& entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System))
        highest = std::max(highest, entry.fileName().toInt());
    rlimit tight = old;
    // The limit is one more than the highest number allowed: with 20 in use as the highest, a
    // limit of 21 still permits 20 but nothing above it.
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    // Opens until a call fails, each time taking the lowest free number, so that no hole is left
    // below the limit.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    // Saved at once, because the calls that follow may overwrite errno.
    const int openError = errno;

    // The save within this call can open its file just because the pair's sockets were closed
    // earlier in it. Saving before the pairs are stopped would fail here.
    CloseForm();
    ::setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : fillers) ::close(fd);
    // Checked after the limit is restored and the fillers are closed, so a failure here does not
    // leave the process short of descriptors. EMFILE confirms that the limit was really reached.
    ASSERT_EQ(openError, EMFILE);
    // The streamed message is evaluated on failure alone, so front() is not called on an empty
    // list.
    EXPECT_TRUE(ErrorBoxes.empty()) << ErrorBoxes.front().toStdString();
    // The loaded file had no Host1 line. Finding one right after Port2 shows that a new file was
    // written and that this is not the old one.
    EXPECT_NE(ReadIni().find("Port2=" + std::to_string(port2) + "\r\nHost1=\r\n"), std::string::npos) << ReadIni();
}

TEST_F(MainWindowTest, FailingConstructionRaises) {
    // App.ini as a folder cannot be read: the settings object cannot be made.
    ASSERT_TRUE(QDir().mkpath(IniPath()));
    // When a constructor throws, the destructor of that object does not run. The form's usual end
    // is thus skipped, and the next check makes sure that no rules stay behind in the shared list.
    EXPECT_THROW(TMainForm form, Exception);
    EXPECT_EQ(Rules.Count(), 0);
}

TEST_F(MainWindowTest, AboutTab) {
    TMainForm& form = OpenForm();
    EXPECT_EQ(form.Label2->text(), QStringLiteral("Прокси-сервер для передачи данных между TCP клиентами или серверами"));
    EXPECT_TRUE(form.Label2->font().bold());
    EXPECT_EQ(form.Label2->font().pixelSize(), 15);
    EXPECT_TRUE(form.Label3->text().startsWith(QStringLiteral("Прокси-сервер позволяет обеспечить прием")));
    EXPECT_TRUE(form.Label3->text().endsWith(QStringLiteral("специализированным ПО.")));
    EXPECT_TRUE(form.Label3->wordWrap());

    EXPECT_EQ(form.GoToSiteLabel->text(), QStringLiteral("Посетить сайт разработчика ") + ToQString(SiteAddress));
    EXPECT_TRUE(form.GoToSiteLabel->font().underline());
    EXPECT_EQ(form.GoToSiteLabel->palette().color(QPalette::WindowText), QColor(0, 0, 0x80));
    EXPECT_EQ(form.GoToSiteLabel->cursor().shape(), Qt::PointingHandCursor);

    // The build's date in the window's own date format, as the journal writes dates.
    static const QRegularExpression date(QStringLiteral("^Дата сборки: [0-3][0-9]\\.[01][0-9]\\.[0-9]{4}$"));
    // The date changes with each build, so its form is checked and not its value.
    EXPECT_TRUE(date.match(form.BuildDateLabel->text()).hasMatch()) << form.BuildDateLabel->text().toStdString();

    const QPixmap picture = form.Image1->pixmap();
    EXPECT_EQ(picture.size(), QSize(AboutPictureWidth, AboutPictureHeight));
    const QImage image = picture.toImage();
    // Without an alpha channel each pixel would read as opaque, and the checks of transparent
    // places would have no meaning.
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "transparent outside the rounded panels";
    // Two points on the middle line, 90 rows from the top and 90 from the bottom, must be fully
    // opaque.
    EXPECT_EQ(qAlpha(image.pixel(AboutPictureWidth / 2, 90)), 255);
    EXPECT_EQ(qAlpha(image.pixel(AboutPictureWidth / 2, AboutPictureHeight - 90)), 255);
    // The date label begins at y = 359 while Image1 reaches from -1 to 367, so the two overlap,
    // and the picture must leave that strip clear.
    EXPECT_EQ(qAlpha(image.pixel(10, AboutPictureHeight - 6)), 0) << "the build date stands over the last rows";
}

TEST_F(MainWindowTest, SiteLabelOpensTheSite) {
    TMainForm& form = OpenForm();
    UrlRecorder recorder;
    // From here on Qt passes https links to the recorder, so the click starts no browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "Open");
    // The label has to be on the visible tab before it is clicked.
    form.PageControl1->setCurrentWidget(form.AboutTS);
    QTest::mouseClick(form.GoToSiteLabel, Qt::LeftButton);
    // Done before the ASSERT below, which may leave the test at once: the recorder is a local
    // object, and Qt must not keep a handler that points to it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(recorder.Opened.size(), 1u);
    EXPECT_EQ(recorder.Opened[0], QUrl(QStringLiteral("https://pairlane.example.org/")));
}

TEST_F(MainWindowTest, QtsOwnTextsAreRussian) {
    TMainForm& form = OpenForm();
    QStringList captions;
    // Captions may hold an ampersand that marks the shortcut letter. It is removed so that they
    // compare as plain words.
    for (QAbstractButton* button : form.ColorDialog->findChildren<QAbstractButton*>())
        captions << button->text().remove(QLatin1Char('&'));
    EXPECT_TRUE(captions.contains(QStringLiteral("Отмена"))) << captions.join(u'|').toStdString();
    EXPECT_FALSE(captions.contains(QStringLiteral("Cancel"))) << captions.join(u'|').toStdString();
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
}

TEST(WindowIconTest, DrawsAtTheIconSizes) {
    for (int size : {16, 32, 48}) {
        const QImage icon = DrawWindowIcon(size);
        EXPECT_EQ(icon.size(), QSize(size, size));
        // The centre must have been painted; an icon left fully transparent would pass the size
        // check alone.
        EXPECT_GT(qAlpha(icon.pixel(size / 2, size / 2)), 0);
    }
}

TEST(CompilerDateTextTest, TheCompilersStampInTheWindowsDateFormat) {
    // The stamps have the form of the __DATE__ macro: an English month of three letters, the day
    // padded to two places, the year. Text that does not fit comes back unchanged and raises no
    // error.
    const struct {
        const char* Stamp;
        QString Text;
    } cases[] = {
        {"Feb  7 2017", QStringLiteral("07.02.2017")},  // a single-digit day, padded with a blank
        {"Dec 15 2026", QStringLiteral("15.12.2026")},
        {"Jan  1 2000", QStringLiteral("01.01.2000")},
        {"not a date", QStringLiteral("not a date")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stamp);
        EXPECT_EQ(CompilerDateText(c.Stamp), c.Text);
    }
}

// Counts the rows from the top of the grid to the one at the viewport's last pixel, including one
// cut off there: index 7 gives 8. If the rows end higher up, rowAt gives -1 and all of them are in
// sight. The count assumes a grid that is not scrolled.
int RowsInSight(const TRuleTable& grid) {
    const int last = grid.rowAt(grid.viewport()->height() - 1);
    return last < 0 ? grid.RuleCount() : last + 1;
}

TEST_F(MainWindowTest, TheWindowGrowsItsGridKeepsTheEditorAndRemembersItsSize) {
    std::vector<RuleSpec> many;
    // Forty rules are more than the grid can show at either size, so a taller window has to bring
    // more of them into sight.
    for (int i = 0; i < 40; ++i) many.push_back({7000 + i, 9000 + i, u"", u"", false, 0});
    WriteIni(many);
    // Kept to show at the end that neither the window's size nor the split changed this file.
    const std::string ini = ReadIni();
    TMainForm& form = OpenForm();
    QCoreApplication::processEvents();
    const int rowsAtFormSize = RowsInSight(*form.ProxySG);
    auto onPage = [&](QWidget* w) { return QRect(w->mapTo(form.OptionsTS, QPoint()), w->size()); };
    EXPECT_EQ(onPage(form.ProxySG), QRect(3, 3, 621, 206));
    EXPECT_EQ(form.AddRuleGB->geometry(), QRect(3, 215, 621, 154));

    // The offscreen screen is 800 x 600: the window grows within it.
    form.resize(780, 560);
    QCoreApplication::processEvents();
    // The window grew by 780 - 638 = 142 in width and 560 - 403 = 157 in height, and the grid has
    // to take both in full.
    EXPECT_EQ(onPage(form.ProxySG), QRect(3, 3, 621 + 142, 206 + 157)) << "the grid takes the added room";
    EXPECT_EQ(form.AddRuleGB->geometry(), QRect(3, 215 + 157, 621, 154)) << "the editor keeps its size under the grid";
    EXPECT_GT(RowsInSight(*form.ProxySG), rowsAtFormSize + 4) << "more rules in sight";
    EXPECT_EQ(form.PageControl1->size(), form.size());
    form.PageControl1->setCurrentWidget(form.LogTS);
    QCoreApplication::processEvents();
    EXPECT_GT(form.LogRE->width(), 638) << "the journal's tab takes the room too";
    form.PageControl1->setCurrentWidget(form.OptionsTS);

    // The splitter opens the journal under the grid: the same lines as the journal's tab.
    form.GridSplit->setSizes({200, 163});
    ReLog.AddLine(clRed, u"Строка для обоих видов");
    ReLog.Flush();
    QCoreApplication::processEvents();
    // The sizes 200 and 163 add up to the 363 pixels the splitter has at this window size, so the
    // lower pane must be well over 100 high.
    EXPECT_GT(form.GridLog->height(), 100);
    EXPECT_EQ(form.GridLog->ShownCount(), form.LogRE->ShownCount());
    EXPECT_TRUE(form.GridLog->toPlainText().contains(QStringLiteral("Строка для обоих видов")));
    // Set on one view and checked on the other. The line added above was given just a colour,
    // clRed, and still counts as an error.
    form.LogRE->SetFilter(TJournalFilter{TJournalFilter::Errors, {}});
    EXPECT_EQ(form.GridLog->ShownCount(), 1) << "the filter is the journal's, in both views";
    form.GridLog->Clear();
    EXPECT_EQ(form.LogRE->ShownCount(), 0) << "and so is a clearing";
    // The sizes are read back because a splitter may adjust those it was asked for; these are the
    // ones the reopened window must show.
    const QList<int> split = form.GridSplit->sizes();

    form.resize(300, 200);
    EXPECT_EQ(form.size(), QSize(638, 403)) << "never smaller than the form";
    // The step before left the window at its smallest size, so it is enlarged again: closing has
    // to find a size that differs from the form's own.
    form.resize(780, 560);
    CloseForm();
    Rules.Clear();

    // The size and the split are the user's own, beside App.ini but not in it.
    EXPECT_EQ(ReadIni(), ini) << "App.ini is not touched by the window's size";
    const QString conf = Home.filePath(QStringLiteral("config/Pairlane/Window.conf"));
    ASSERT_TRUE(QFileInfo::exists(conf));
    // A second form in the same process has to get its size and split from the file written by the
    // first. The split can match exactly because the window's height is the same again.
    TMainForm& again = OpenForm();
    QCoreApplication::processEvents();
    EXPECT_EQ(again.size(), QSize(780, 560));
    EXPECT_EQ(again.GridSplit->sizes(), split);
}

TEST_F(MainWindowTest, AWindowLeftAtTheFormsSizeWritesNoSettings) {
    OpenForm();
    CloseForm();
    // The file exists only when there is something to remember: a window that was not resized
    // leaves none, unlike the enlarged one in the test before.
    EXPECT_FALSE(QFileInfo::exists(Home.filePath(QStringLiteral("config/Pairlane/Window.conf"))));
}

}  // namespace

#include "MainWindowTest.moc"
