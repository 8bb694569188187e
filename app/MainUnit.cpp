// The main window: its components, start and end, the tick, the rule grid and the rule editor.
#include "MainUnit.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QColorDialog>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QScrollBar>
#include <QShortcut>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QShowEvent>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "AboutPicture.h"
#include "Alarms.h"
#include "DesktopNotice.h"
#include "ClickLabel.h"
#include "ColorSwatch.h"
#include "ErrorBox.h"
#include "FolderLock.h"
#include "Folders.h"
#include "Formats.h"
#include "LabeledEdit.h"
#include "QtText.h"
#include "Richlogclass.h"
#include "LogView.h"
#include "RuleEditor.h"
#include "RuleEngine.h"
#include "RuleGrid.h"
#include "Rules.h"
#include "Settings.h"
#include "RuleCheck.h"
#include "RuleOptionsDialog.h"
#include "RemoteSession.h"
#include "RuleTable.h"
#include "SocketPath.h"

// Builds the window in code and joins three things: the rule engine, the shared Rules table and
// the journal ReLog. A one-second timer runs the engine's pass, redraws the grid from the rules
// and flushes the journal. Selecting a row copies a rule into the editor; applying gathers the
// editor's fields into an EditorRule, hands it to the engine, refreshes the grid and saves. The
// rule actions and the ticks run inside RunHandler, so their code can simply throw. Shutdown goes
// through FormDestroy, reached from Finish or from the destructor, and the Destroyed flag keeps it
// to one run.
TMainForm* MainForm = nullptr;
// Set while a tick runs. Tick itself processes events and an error box runs its own loop, so the
// timer can fire again before the first tick has returned.
bool TickBusy = false;

// A replaceable hook, so that the dialog can be answered without showing it. An empty function
// counts as a cancel in OptionsBitBtnClick.
std::function<bool(TRuleOptionsDialog& dialog)> TMainForm::ExecuteOptionsDialog = [](TRuleOptionsDialog& dialog) {
    return dialog.exec() == QDialog::Accepted;
};

std::function<bool(QColorDialog& dialog)> TMainForm::ExecuteColorDialog = [](QColorDialog& dialog) {
    return dialog.exec() == QDialog::Accepted;
};

std::function<void(const QString& title, const QString& body)> TMainForm::Notify = ShowDesktopNotice;
std::function<bool(QWidget* parent, const QString& question)> TMainForm::ConfirmDelete = [](QWidget* parent,
                                                                                            const QString& question) {
    // Nobody could answer without a display: the deletion goes ahead, as it always did.
    if (!DisplayPresent()) return true;
    return QMessageBox::question(parent, QStringLiteral("Pairlane"), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
};

namespace {

constexpr int TickInterval = 1000;
constexpr TColor LinkColor = 0x800000;  // navy: the window's own lines about what it runs on

// The form's places of the grid and the editor at the smallest size; added room goes to the grid.
constexpr QRect GridPlace(3, 3, 621, 206);
constexpr QPoint EditorPlace(3, 215);
// The splitter's handle lies in the gap between the grid and the editor.
constexpr int SplitHandle = 5;
constexpr QRect SplitPlace(GridPlace.x(), GridPlace.y(), GridPlace.width(), GridPlace.height() + SplitHandle);

// The window's size is the user's own, kept apart from the rules (App.ini may be the machine's).
QString WindowSettingsPath() {
    const MString root = UserConfigRoot();
    if (root.IsEmpty()) return {};
    return ToQString(root) + QStringLiteral("/Pairlane/Window.conf");
}

// Tahoma where it exists, else the system's nearest sans (DejaVu Sans), at the window's 11 pixels.
QFont WindowFont() {
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    // A pixel size rather than a point size keeps the text in proportion to the fixed pixel
    // geometry, whatever the font DPI of the desktop.
    font.setPixelSize(11);
    return font;
}

QFont TitleFont() {
    QFont font;
    font.setFamilies(
        {QStringLiteral("Times New Roman"), QStringLiteral("Liberation Serif"), QStringLiteral("DejaVu Serif")});
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(15);
    font.setBold(true);
    return font;
}

QLabel* FixedLabel(const QString& caption, const QRect& place, QWidget* parent) {
    auto* label = new QLabel(caption, parent);
    label->setGeometry(place);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    return label;
}

// The order of the items matters: index 0 is the server and 1 the client, and the handlers below
// compare against these numbers.
QComboBox* TypeBox(int left, int top, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->addItem(QStringLiteral("Сервер"));
    box->addItem(QStringLiteral("Клиент"));
    box->setCurrentIndex(0);
    box->setGeometry(left, top, 73, 21);
    return box;
}

// The validator lets through digits alone, but also an empty field and a number of any length,
// such as 99999. The text is therefore checked again with PortFromText when the rule is applied.
TLabeledEdit* PortEdit(int left, int top, const QString& text, QWidget* parent) {
    auto* edit = new TLabeledEdit(QStringLiteral("Порт"), left, top, 41, parent);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    edit->setText(text);
    return edit;
}

// Starts hidden to match TypeBox, which starts on the server; the type handlers show it once the
// client is chosen.
TLabeledEdit* HostEdit(int left, int top, QWidget* parent) {
    auto* edit = new TLabeledEdit(QStringLiteral("Адрес сервера"), left, top, 121, parent);
    edit->hide();
    return edit;
}

}  // namespace

QString CompilerDateText(const char* stamp) {
    const QString text = QString::fromLatin1(stamp).simplified();
    const QDate date = QLocale::c().toDate(text, QStringLiteral("MMM d yyyy"));
    if (!date.isValid()) return QString::fromLatin1(stamp);
    return ToQString(DateToStr(static_cast<TDateTime>(QDate(1899, 12, 30).daysTo(date))));
}

QString BuildDateText() { return QStringLiteral("Дата сборки: ") + CompilerDateText(__DATE__); }

TMainForm::TMainForm(QWidget* owner) : TMainForm(owner, nullptr) {}

TMainForm::TMainForm(QWidget* owner, std::unique_ptr<TRuleEngine> engine)
    : QWidget(owner), SupervisePass([this] { RuleEngine->Pass(); }), RuleEngine(std::move(engine)) {
    if (!RuleEngine) RuleEngine = std::make_unique<TLocalEngine>();
    CreateComponents();
    RestoreWindowSettings();
    RuleEngine->Load();
    WatchEngine();
    ShowLink();
    ReLog.SetView(LogRE);
    // The view drops its oldest lines itself, so the journal never needs to start a new page for it.
    ReLog.PageLines = TJournalView::MaxLines;
    ReLog.PageChars = static_cast<std::int32_t>(TJournalView::MaxChars);
    ReLog.ArchiveEnabled = false;
    BuildDateLabel->setText(BuildDateText());
    BuildDateLabel->adjustSize();
}

void TMainForm::WatchEngine() {
    connect(RuleEngine.get(), &TRuleEngine::rulesChanged, this, [this] { RunHandler([this] { RefreshGrid(); }); });
    connect(RuleEngine.get(), &TRuleEngine::linkChanged, this, [this] { ShowLink(); });
    connect(RuleEngine.get(), &TRuleEngine::refused, this, [](const QString& reason) { ShowErrorBox(reason); });
}

TMainForm::~TMainForm() {
    // No tick may start pairs again while the window goes (an error box below runs an event loop).
    CheckTimer->stop();
    SaveWindowSettings();
    if (!Destroyed) RunHandler([this] { FormDestroy(); });
    ReLog.SetView(nullptr);  // the view goes with the window
    if (MainForm == this) MainForm = nullptr;
}

void TMainForm::CreateComponents() {
    setWindowTitle(QStringLiteral("Pairlane"));
    setWindowIcon(QIcon(QPixmap::fromImage(DrawWindowIcon(32))));
    setFont(WindowFont());
    // The form's size is where the window opens and the smallest it takes; the operator may enlarge it.
    setMinimumSize(ClientWidth, ClientHeight);
    resize(ClientWidth, ClientHeight);
    setAutoFillBackground(true);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(ClientWidth / 2, ClientHeight / 2));

    PageControl1 = new QTabWidget(this);
    PageControl1->setGeometry(0, 0, ClientWidth, ClientHeight);
    OptionsTS = new QWidget;
    LogTS = new QWidget;
    AboutTS = new QWidget;
    PageControl1->addTab(OptionsTS, QStringLiteral("Настройки"));
    PageControl1->addTab(LogTS, QStringLiteral("Журнал"));
    PageControl1->addTab(AboutTS, QStringLiteral("О программе"));
    PageControl1->setCurrentWidget(OptionsTS);

    // The journal's own view: a bounded ring of coloured lines, only those in sight laid out.
    LogRE = new TJournalView(LogTS);
    LogRE->setFont(WindowFont());
    auto* logLayout = new QVBoxLayout(LogTS);
    logLayout->setContentsMargins(0, 0, 0, 0);
    logLayout->addWidget(LogRE);

    // Under the grid, a second view of the journal, closed at first: the operator drags the splitter's
    // handle (in the gap between the grid and the editor) to watch the journal beside the rules.
    GridSplit = new QSplitter(Qt::Vertical, OptionsTS);
    GridSplit->setHandleWidth(SplitHandle);
    ProxySG = new TRuleTable(GridSplit);
    GridLog = new TJournalView(*LogRE, GridSplit);
    GridLog->setFont(WindowFont());
    GridSplit->addWidget(ProxySG);
    GridSplit->addWidget(GridLog);
    GridSplit->setCollapsible(0, false);
    GridSplit->setStretchFactor(0, 1);
    GridSplit->setStretchFactor(1, 1);
    GridSplit->setGeometry(SplitPlace);
    GridSplit->setSizes({GridPlace.height(), 0});
    ProxySG->setContextMenuPolicy(Qt::CustomContextMenu);
    GridMenu = new QMenu(this);
    // Delete in the grid does what the item does (no confirmation either way); the menu shows the key.
    DeleteItem = GridMenu->addAction(QStringLiteral("Удалить"));
    DeleteItem->setShortcut(QKeySequence(Qt::Key_Delete));
    DeleteItem->setShortcutContext(Qt::WidgetShortcut);
    connect(ProxySG, &TRuleTable::deletePressed, this, [this] { RunHandler([this] { DeleteItemClick(); }); });
    connect(ProxySG, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { GridMenu->popup(ProxySG->viewport()->mapToGlobal(pos)); });
    // A rule is loaded whenever the current row changes, by mouse or by keyboard, and on every click.
    // Rows that come and go in a refresh may move the current row; the editor keeps its content then.
    connect(ProxySG->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
        if (!Refreshing) RunHandler([this] { ProxySGClick(); });
    });
    connect(ProxySG, &QAbstractItemView::clicked, this, [this] { RunHandler([this] { ProxySGClick(); }); });
    connect(DeleteItem, &QAction::triggered, this, [this] { RunHandler([this] { DeleteItemClick(); }); });
    OptionsItem = GridMenu->addAction(QStringLiteral("Параметры…"));
    connect(OptionsItem, &QAction::triggered, this, [this] { RunHandler([this] { OptionsItemClick(); }); });

    AddRuleGB = new QGroupBox(QStringLiteral("Создать/изменить правило"), OptionsTS);
    AddRuleGB->setGeometry(EditorPlace.x(), EditorPlace.y(), 621, 154);
    CreateEditor();

    CreateAbout();

    ColorDialog = new QColorDialog(this);
    ColorDialog->hide();

    CheckTimer = new QTimer(this);
    CheckTimer->setInterval(TickInterval);
    connect(CheckTimer, &QTimer::timeout, this, &TMainForm::CheckTimerTimer);
    CheckTimer->start();
}

void TMainForm::CreateEditor() {
    GroupBox1 = new QGroupBox(QStringLiteral("Сокет 1"), AddRuleGB);
    GroupBox1->setGeometry(10, 19, 143, 126);
    TypeCB1 = TypeBox(10, 18, GroupBox1);
    Port1Edit = PortEdit(10, 56, QStringLiteral("5001"), GroupBox1);
    Host1Edit = HostEdit(10, 96, GroupBox1);

    Label1 = new QLabel(QStringLiteral("<->"), AddRuleGB);
    Label1->move(159, 77);
    Label1->adjustSize();

    GroupBox2 = new QGroupBox(QStringLiteral("Сокет 2"), AddRuleGB);
    GroupBox2->setGeometry(185, 19, 144, 126);
    TypeCB2 = TypeBox(11, 18, GroupBox2);
    Port2Edit = PortEdit(11, 56, QStringLiteral("5002"), GroupBox2);
    Host2Edit = HostEdit(11, 96, GroupBox2);

    GroupBox3 = new QGroupBox(QStringLiteral("Журнал"), AddRuleGB);
    GroupBox3->setGeometry(353, 19, 120, 126);
    LogTypeRG = new QGroupBox(QStringLiteral("Представлять как"), GroupBox3);
    LogTypeRG->setGeometry(3, 14, 113, 74);
    LogTypeItems = new QButtonGroup(LogTypeRG);
    const QString items[] = {QStringLiteral("ASCII"), QStringLiteral("HEX")};
    for (int i = 0; i < 2; ++i) {
        auto* button = new QRadioButton(items[i], LogTypeRG);
        button->setGeometry(8, 20 + 24 * i, 100, 20);
        LogTypeItems->addButton(button, i);
    }
    // A fresh editor shows how its rule's data will be journalled: as characters, the rule's default.
    LogTypeItems->button(0)->setChecked(true);
    ColorEdit = new TColorSwatch(GroupBox3);
    ColorEdit->setGeometry(43, 102, 42, 21);
    auto* colorLabel = new QLabel(QStringLiteral("Цвет"), GroupBox3);
    colorLabel->adjustSize();
    colorLabel->move(43, 102 - 3 - colorLabel->height());

    ApplyRuleBitBtn = new QPushButton(QStringLiteral("Применить"), AddRuleGB);
    ApplyRuleBitBtn->setGeometry(504, 68, 75, 25);
    OptionsBitBtn = new QPushButton(QStringLiteral("Параметры…"), AddRuleGB);
    OptionsBitBtn->setGeometry(494, 100, 95, 25);
    OptionsBitBtn->setToolTip(QStringLiteral("Параметры правила для полевых линий: замена клиента, проверка связи, "
                                             "полузакрытие, время подключения, адреса"));

    // Tab walks the editor in reading order, the colour swatch included; the button takes Enter as a click.
    QWidget* order[] = {ProxySG, TypeCB1, Port1Edit, Host1Edit, TypeCB2, Port2Edit, Host2Edit,
                        LogTypeItems->button(0), LogTypeItems->button(1), ColorEdit, ApplyRuleBitBtn,
                        OptionsBitBtn};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

    connect(TypeCB1, &QComboBox::activated, this, [this] { RunHandler([this] { TypeCB1Change(); }); });
    connect(TypeCB2, &QComboBox::activated, this, [this] { RunHandler([this] { TypeCB2Change(); }); });
    connect(ColorEdit, &TColorSwatch::clicked, this, [this] { RunHandler([this] { ColorEditClick(); }); });
    connect(ApplyRuleBitBtn, &QPushButton::clicked, this,
            [this] { RunHandler([this] { ApplyRuleBitBtnClick(); }); });
    connect(OptionsBitBtn, &QPushButton::clicked, this, [this] { RunHandler([this] { OptionsBitBtnClick(); }); });
}

void TMainForm::CreateAbout() {
    Image1 = new QLabel(AboutTS);
    Image1->setGeometry(1, -1, AboutPictureWidth, AboutPictureHeight);
    Image1->setPixmap(QPixmap::fromImage(DrawAboutPicture()));

    Label2 = FixedLabel(QStringLiteral("Прокси-сервер для передачи данных между TCP клиентами или серверами"),
                        QRect(344, 32, 259, 80), AboutTS);
    Label2->setFont(TitleFont());

    Label3 = FixedLabel(
        QStringLiteral("Прокси-сервер позволяет обеспечить прием и передачу данных между парами TCP клиентов, "
                       "серверов или клиентов и серверов в любых конфигурациях.\n"
                       "Это позволяет, к примеру, обойтись без реального статического IP адреса "
                       "телеметрического контроллера, который требуется при организации опроса удаленного "
                       "оборудования специализированным ПО."),
        QRect(344, 118, 283, 136), AboutTS);

    GoToSiteLabel = new TClickLabel(QStringLiteral("Посетить сайт разработчика ") + ToQString(SiteAddress), AboutTS);
    GoToSiteLabel->setGeometry(337, 295, 282, 34);
    GoToSiteLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    GoToSiteLabel->setWordWrap(true);
    QFont linkFont = WindowFont();
    linkFont.setBold(true);
    linkFont.setUnderline(true);
    GoToSiteLabel->setFont(linkFont);
    QPalette linkPalette = GoToSiteLabel->palette();
    linkPalette.setColor(QPalette::WindowText, ToQColor(clNavy));
    GoToSiteLabel->setPalette(linkPalette);
    GoToSiteLabel->setCursor(Qt::PointingHandCursor);
    connect(GoToSiteLabel, &TClickLabel::clicked, this, [this] { RunHandler([this] { GoToSiteLabelClick(); }); });

    BuildDateLabel = new QLabel(AboutTS);
    BuildDateLabel->move(3, 359);
}

// Keys arrive here when the focused child has not accepted them. Enter applies the rule only if
// the focus is inside the editor group; with the focus elsewhere, or nowhere, the key takes its
// usual course.
void TMainForm::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && AddRuleGB->isAncestorOf(focusWidget())) {
        event->accept();
        RunHandler([this] { ApplyRuleBitBtnClick(); });
        return;
    }
    QWidget::keyPressEvent(event);
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int extraWidth = std::max(0, width() - ClientWidth);
    const int extraHeight = std::max(0, height() - ClientHeight);
    PageControl1->setGeometry(0, 0, width(), height());
    GridSplit->setGeometry(SplitPlace.adjusted(0, 0, extraWidth, extraHeight));
    AddRuleGB->move(EditorPlace + QPoint(0, extraHeight));
}

void TMainForm::RestoreWindowSettings() {
    const QString path = WindowSettingsPath();
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    QSettings settings(path, QSettings::IniFormat);
    const QSize size = settings.value(QStringLiteral("Window/Size")).toSize();
    if (!size.isValid()) return;
    // Never below the form's size, nor beyond the screen it opens on.
    QSize wanted = size.expandedTo(QSize(ClientWidth, ClientHeight));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        wanted = wanted.boundedTo(screen->availableGeometry().size()).expandedTo(QSize(ClientWidth, ClientHeight));
    resize(wanted);
    GridSplit->restoreState(settings.value(QStringLiteral("Window/Split")).toByteArray());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(wanted.width() / 2, wanted.height() / 2));
}

void TMainForm::SaveWindowSettings() const {
    const QString path = WindowSettingsPath();
    if (path.isEmpty()) return;
    // Only what the operator chose is kept: a window left at the form's size and places writes nothing.
    const bool journalOpen = GridSplit->sizes().value(1) > 0;
    if (!QFileInfo::exists(path) && size() == QSize(ClientWidth, ClientHeight) && !journalOpen) return;
    QDir().mkpath(QFileInfo(path).path());
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QStringLiteral("Window/Size"), size());
    settings.setValue(QStringLiteral("Window/Split"), GridSplit->saveState());
    settings.sync();
}

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Restoring a minimised window shows it again; the form's OnShow belongs to the first showing.
    if (Shown || event->spontaneous()) return;
    // Set before FormShow runs, so that a show event arriving during it does not start it again.
    Shown = true;
    RunHandler([this] { FormShow(); });
}

// SetRow signals nothing if row 0 is already current, so the first rule is loaded into the editor
// explicitly.
void TMainForm::FormShow() {
    RefreshGrid();
    if (Rules.Count() >= 1) {
        ProxySG->SetRow(0);
        ProxySGClick();
    }
}

void TMainForm::FormDestroy() {
    Destroyed = true;
    // A command of an alarm still running is killed rather than left behind by the window.
    StopAlarmCommands();
    if (RuleEngine->Remote()) {
        // The rules are the service's and go on running there; only the window's copy goes.
        Rules.Clear();
        return;
    }
    // The pairs stop first: at the descriptor limit the save would otherwise find no descriptor free.
    // All are told to stop before any is waited for.
    for (std::int32_t i = 0; i < Rules.Count(); ++i)
        if (RuleData* rule = Rules.At(i)) rule->BeginRelease();
    for (std::int32_t i = 0; i < Rules.Count(); ++i)
        if (RuleData* rule = Rules.At(i)) rule->ReleaseProxy();
    ExitSave saved;
    try {
        saved = SaveSettingsAtExit();
    } catch (...) {
        // The pairs still stop, so that the process can end; the failure is reported by the caller.
        SettingsFile.reset();
        Rules.Clear();
        throw;
    }
    SettingsFile.reset();
    Rules.Clear();
    if (saved.Result == ExitSave::Kind::Kept) {
        // The rules are those read from it, since no change was allowed: nothing of them is lost.
        std::fprintf(stderr, "pairlane: %s\n",
                     (u"App.ini не перезаписан: он прочитан не полностью (" + CurrentSettingsFault().Text + u")")
                         .ToUtf8()
                         .c_str());
    } else if (saved.Result == ExitSave::Kind::Beside) {
        throw Exception(u"App.ini изменён на диске после последнего чтения или записи и оставлен как есть; "
                        u"правила окна записаны в " +
                        saved.Path);
    }
}

// Returns the outcome as an exit code: 0 when the settings were saved or the shutdown had already
// run, 1 when it failed. quiet suppresses only the error box; stderr and the journal still get the
// line. The timer stops first, so that no tick works on rules being torn down.
int TMainForm::Finish(bool quiet) {
    CheckTimer->stop();
    if (Destroyed) return 0;
    MString message;
    try {
        FormDestroy();
        return 0;
    } catch (const Exception& e) {
        message = e.Message;
    } catch (const std::exception& e) {
        message = MString::FromUtf8(e.what());
    } catch (...) {
    }
    const MString line = u"Настройки не сохранены: " + message;
    std::fprintf(stderr, "pairlane: %s\n", line.ToUtf8().c_str());
    ReLog.AddLine(ErrorColor, line);
    // The timer is stopped, so no later tick would flush this line to the journal.
    RunHandler([] { ReLog.Flush(); });
    if (!quiet) ShowErrorBox(ToQString(message));
    return 1;
}

bool OwnSettingsFolder() {
    FolderLock& lock = SettingsFolderLock();
    const MString folder = FindSettingsFolder();
    if (lock.TryLock(folder)) return true;
    if (!lock.Error().empty()) {
        // No lock file can be made there (a read-only folder): nothing to guard against, the program
        // could not save there either, and it says so when it tries.
        std::fprintf(stderr, "pairlane: no lock on the settings folder: %s\n", lock.Error().c_str());
        return true;
    }
    const QString message =
        QStringLiteral("Папка настроек %1 уже занята другой запущенной копией Pairlane.").arg(ToQString(folder));
    std::fprintf(stderr, "pairlane: %s\n", message.toUtf8().constData());
    if (DisplayPresent()) ShowErrorBox(message);
    return false;
}

void TMainForm::CheckTimerTimer() {
    if (TickBusy) return;
    TickBusy = true;
    // The error box of a failed tick is modal; the ticks meanwhile return at once, so that a failure
    // that repeats does not stack boxes. Once it is closed, the ticks run again.
    RunHandler([this] { Tick(); });
    // Relies on RunHandler returning normally even when Tick throws; if the flag stayed set, every
    // later tick would return at once.
    TickBusy = false;
}

void TMainForm::Tick() {
    if (SupervisePass) SupervisePass();
    if (auto* remote = dynamic_cast<TRemoteEngine*>(RuleEngine.get()); remote && remote->ReadyToTakeOver()) {
        TakeOver();
        // The rules start in this tick, not the next: the other window's clients wait meanwhile.
        if (SupervisePass) SupervisePass();
    }
    RefreshGrid();
    WatchAlarms();
    ReLog.Flush();
    QCoreApplication::processEvents();
}

void TMainForm::WatchAlarms() {
    const std::int32_t count = AlarmCount();
    if (count != AlarmsShown) {
        AlarmsShown = count;
        ShowLink();
    }
    // Only the rules in alarm are remembered, so the map stays as small as the count.
    std::map<const RuleData*, std::array<std::int64_t, 2>> notified;
    QStringList fresh;
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        const RuleData* rule = Rules.At(i);
        if (!rule || (rule->AlarmSince[0] == 0 && rule->AlarmSince[1] == 0)) continue;
        const auto known = AlarmsNotified.find(rule);
        for (int side = 0; side < 2; ++side) {
            const std::int64_t since = rule->AlarmSince[side];
            if (since != 0 && (known == AlarmsNotified.end() || known->second[static_cast<std::size_t>(side)] != since))
                fresh << ToQString(AlarmStartText(*rule, i, side));
        }
        notified[rule] = {rule->AlarmSince[0], rule->AlarmSince[1]};
    }
    AlarmsNotified = std::move(notified);
    if (fresh.isEmpty() || !isVisible() || !Notify) return;
    // An outage raises many at once: one notification, its first lines.
    constexpr int Lines = 5;
    QString body = fresh.mid(0, Lines).join(QLatin1Char('\n'));
    if (fresh.size() > Lines) body += QStringLiteral("\nи ещё %1").arg(fresh.size() - Lines);
    Notify(fresh.size() == 1 ? QStringLiteral("Pairlane: тревога") : QStringLiteral("Pairlane: тревог %1").arg(fresh.size()),
           body);
}

// Runs every second, so a row change caused by the refresh must not load a rule over what the
// operator is typing; the currentRowChanged handler checks Refreshing for that. The local guard
// clears the flag even if Refresh throws, otherwise moving through the rows would stop loading
// rules.
void TMainForm::RefreshGrid() {
    Refreshing = true;
    struct Done {
        bool& Flag;
        ~Done() { Flag = false; }
    } done{Refreshing};
    ProxySG->Model()->Refresh();
}

void TMainForm::GoToSiteLabelClick() {
    // As with the shell's open verb, a page that cannot be opened is not reported.
    QDesktopServices::openUrl(QUrl(ToQString(SiteAddress)));
}

void TMainForm::ProxySGClick() {
    const int index = ProxySG->Row();
    if (index < 0 || index >= ProxySG->RuleCount()) return;
    const RuleData* rule = Rules.At(index);
    if (!rule) return;
    Port1Edit->setText(ToQString(IntToStr(rule->Port1)));
    Port2Edit->setText(ToQString(IntToStr(rule->Port2)));
    Host1Edit->setText(ToQString(rule->Host1));
    Host2Edit->setText(ToQString(rule->Host2));
    ColorEdit->SetColor(rule->Color);
    SetLogTypeIndex(rule->AsHex ? 1 : 0);
    EditorOptions = rule->Options;
    EditorNew = false;
    TypeCB1->setCurrentIndex(Host1Edit->text().isEmpty() ? 0 : 1);
    TypeCB2->setCurrentIndex(Host2Edit->text().isEmpty() ? 0 : 1);
    TypeCB1Change();
    TypeCB2Change();
}

// Clearing the host is what makes the socket a server, since applying passes the host text on and
// not the type index. Switching to the server and back therefore leaves an empty address field.
void TMainForm::TypeCB1Change() {
    if (TypeCB1->currentIndex() == 0) {
        Host1Edit->clear();
        Host1Edit->hide();
    } else {
        Host1Edit->show();
    }
}

void TMainForm::TypeCB2Change() {
    if (TypeCB2->currentIndex() == 0) {
        Host2Edit->clear();
        Host2Edit->hide();
    } else {
        Host2Edit->show();
    }
}

// The dialog opens on the swatch's colour, and a cancel leaves the swatch unchanged. A chosen
// colour reaches the rule only when it is applied.
void TMainForm::ColorEditClick() {
    ColorDialog->setCurrentColor(ToQColor(ColorEdit->Color()));
    if (ExecuteColorDialog && ExecuteColorDialog(*ColorDialog))
        ColorEdit->SetColor(ToTColor(ColorDialog->currentColor()));
}

void TMainForm::ApplyRuleBitBtnClick() {
    // Each port field is checked on its own first, so that the error box says which field it is about.
    const std::pair<TLabeledEdit*, const char16_t*> ports[] = {{Port1Edit, u"Сокет 1, порт: "},
                                                               {Port2Edit, u"Сокет 2, порт: "}};
    for (const auto& [edit, field] : ports) {
        try {
            PortFromText(ToMString(edit->text()));
        } catch (const Exception&) {
            edit->setFocus();
            throw Exception(MString(field) + u"'" + ToMString(edit->text()) + u"' — не номер порта (1..65535)");
        }
    }
    EditorRule editor =
        BuildEditorRule(ToMString(Port1Edit->text()), ToMString(Port2Edit->text()), ToMString(Host1Edit->text()),
                        ToMString(Host2Edit->text()), ColorEdit->Color(), LogTypeIndex());
    editor.Options = OptionsToApply(editor.Host1.IsEmpty(), editor.Host2.IsEmpty());
    // What the dialog kept for a socket of the other kind is not stored with the rule.
    DropUnfitOptions(editor);
    if (const RuleFault fault = FindRuleFault(editor)) {
        if (fault.Kind == RuleFaultKind::Host) (fault.Key == u"Host1" ? Host1Edit : Host2Edit)->setFocus();
        throw Exception(FaultText(fault, editor));
    }
    const bool changed = RuleEngine->Apply(editor);
    // The editor now holds the rule it applied: a change of it keeps these options.
    EditorOptions = editor.Options;
    EditorNew = false;
    RefreshGrid();
    if (changed) RuleEngine->Save();
}

void TMainForm::DeleteItemClick() {
    const int index = ProxySG->Row();
    if (index < 0 || index >= ProxySG->RuleCount()) return;
    // A rule whose pair holds a connection is not deleted by a slip of the finger: its clients would be cut off.
    if (const RuleData* rule = Rules.At(index)) {
        QStringList held;
        for (int side = 0; side < 2; ++side)
            if (rule->Side(side).Connected())
                held << QStringLiteral("сокет %1 — %2").arg(side + 1).arg(ToQString(rule->Side(side).Peer));
        if (!held.isEmpty() && ConfirmDelete &&
            !ConfirmDelete(this, QStringLiteral("Правило %1 держит соединение (%2). Удалить правило и разорвать "
                                                "соединение?")
                                     .arg(index + 1)
                                     .arg(held.join(QStringLiteral(", ")))))
            return;
    }
    RuleEngine->Delete(index);
    RefreshGrid();
    RuleEngine->Save();
}

void TMainForm::ShowLink() {
    const QString name = RuleEngine->Name();
    // The operator must see at a glance what runs the rules (a service, or another window) and how many
    // sockets are in alarm.
    QString title = QStringLiteral("Pairlane");
    if (!name.isEmpty())
        title += QStringLiteral(" — %1%2").arg(name, RuleEngine->Stale() ? QStringLiteral(" (нет связи)") : QString());
    if (AlarmsShown > 0) title += QStringLiteral(" — тревог: %1").arg(AlarmsShown);
    setWindowTitle(title);
    ProxySG->Model()->SetStale(RuleEngine->Stale(), RuleEngine->StaleSince());
}

void TMainForm::TakeOver() {
    auto* remote = dynamic_cast<TRemoteEngine*>(RuleEngine.get());
    if (!remote) return;
    const std::int64_t pid = remote->Session().PeerPid();
    // The grid's copy of the other window's rules goes; the same rules come from App.ini, now run here.
    Rules.Clear();
    auto local = std::make_unique<TLocalEngine>();
    TLocalEngine* engine = local.get();
    RuleEngine = std::move(local);
    WatchEngine();
    RuleEngine->Load();
    ReLog.AddLine(LinkColor, u"Окно Pairlane процесса " + IntToStr(pid) +
                                 u" закрыто; его правила ведёт теперь это окно (настройки " + SettingsFolder +
                                 u"App.ini).");
    if (const std::string path = control::UserSocketPath(); !path.empty()) {
        try {
            engine->Serve(path);
        } catch (const std::exception& e) {
            ReLog.AddLine(clRed, u"Управление окном недоступно: " + MString::FromUtf8(e.what()));
        }
    }
    ShowLink();
    RefreshGrid();
}

RuleOptions TMainForm::OptionsToApply(bool listens1, bool listens2) const {
    return EditorNew ? WithFieldDefaults(EditorOptions, listens1, listens2) : EditorOptions;
}

bool TMainForm::OptionsBitBtnClick() {
    TRuleOptionsDialog dialog(this);
    const bool listens1 = TypeCB1->currentIndex() == 0, listens2 = TypeCB2->currentIndex() == 0;
    dialog.SetOptions(OptionsToApply(listens1, listens2), listens1, listens2);
    if (!ExecuteOptionsDialog || !ExecuteOptionsDialog(dialog)) return false;
    EditorOptions = dialog.Options();
    EditorNew = false;
    return true;
}

// Reloads the row first, so that unapplied edits in the editor do not slip into the rule along
// with the options. Accepting the dialog applies and saves at once; cancelling leaves the rule
// alone, but the editor now shows its stored values.
void TMainForm::OptionsItemClick() {
    const int index = ProxySG->Row();
    if (index < 0 || index >= ProxySG->RuleCount()) return;
    ProxySGClick();
    if (OptionsBitBtnClick()) ApplyRuleBitBtnClick();
}

// Gives -1 while neither button is checked.
int TMainForm::LogTypeIndex() const { return LogTypeItems->checkedId(); }

// An index without a button, such as -1, changes nothing.
void TMainForm::SetLogTypeIndex(int index) {
    if (QAbstractButton* button = LogTypeItems->button(index)) button->setChecked(true);
}
