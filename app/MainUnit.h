// The main window: three tabs, the once-a-second tick, the rule grid and the rule editor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QWidget>

#include "RuleOptions.h"

struct RuleData;
class QButtonGroup;
class QColorDialog;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QAction;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTimer;
class TRuleOptionsDialog;
class QShowEvent;
class QKeyEvent;
class QResizeEvent;

class TClickLabel;
class TColorSwatch;
class TLabeledEdit;
class TJournalView;
class TRuleTable;
class TRuleEngine;

/// The maker's web page, shown on the About tab and opened by its link.
inline constexpr char16_t SiteAddress[] = u"https://pairlane.example.org/";

/// "Дата сборки: " followed by the build's date in the window's date format ("15.12.2026").
QString BuildDateText();
/// A date as the compiler stamps it ("Feb  7 2017") in the window's date format ("07.02.2017"); the text
/// as it is when it is not such a date.
QString CompilerDateText(const char* stamp);

/// The one window of the program. Everything here runs on the main thread.
class TMainForm : public QWidget {
    Q_OBJECT
public:
    /// Builds the components, loads the rules, attaches the journal view and writes the build date.
    /// The rules are the engine's: the window's own (App.ini, when engine is null) or a service's.
    /// Raises what LoadSettings raises.
    explicit TMainForm(QWidget* owner = nullptr);
    TMainForm(QWidget* owner, std::unique_ptr<TRuleEngine> engine);
    /// Runs FormDestroy (rules saved, settings freed, pairs stopped) and detaches the journal view.
    ~TMainForm() override;

    /// Writes the header row, fills the grid and loads the first rule into the editor.
    void FormShow();
    /// Stops the pairs, saves the rules (SaveSettingsAtExit), frees the settings file object and clears the
    /// rules. Raises Exception when App.ini changed on disk and the rules went beside it instead (the
    /// message names that file), or when nothing could be written; a file that could not be read to its
    /// end is left alone with a line on standard error.
    void FormDestroy();
    /// The end of the program: FormDestroy, with a failed save reported on standard error and in the
    /// journal, and in the error box unless quiet (the close came from a signal, or there is no display).
    /// Returns the exit status: 0, or 1 after a failure.
    int Finish(bool quiet);
    /// The tick: supervisor pass, grid, journal, waiting messages; returns at once while a tick runs.
    /// A failure is shown in the error box, after which the ticks run again.
    void CheckTimerTimer();
    /// Brings the grid's rows up to Rules; cells whose text and state did not change are not touched.
    void RefreshGrid();
    /// Opens the maker's web page in the default browser.
    void GoToSiteLabelClick();
    /// Loads the rule of the grid's current row into the editor; nothing without a current row. Runs
    /// for a click and whenever the current row changes, by mouse or by keyboard.
    void ProxySGClick();
    /// Shows socket 1's host field for "Клиент"; hides and clears it for "Сервер".
    void TypeCB1Change();
    /// The same for socket 2.
    void TypeCB2Change();
    /// Lets the operator choose the journal colour; a cancelled dialog keeps the colour.
    void ColorEditClick();
    /// Replaces the first rule that shares a socket with the editor's rule or appends it; then the grid
    /// and the settings file. Raises Exception for a port field that is not a valid port; its message
    /// names the field ("Сокет 1, порт: ..."). A rule whose port cannot run gets a red journal line.
    void ApplyRuleBitBtnClick();
    /// Deletes the rule of the grid's current row; nothing without a current row.
    void DeleteItemClick();
    /// Opens the options dialog on the options the next Apply gives (a new rule's field defaults checked);
    /// OK keeps them for the next Apply.
    bool OptionsBitBtnClick();
    /// The grid menu's "Параметры…": the row's rule in the editor, its options in the dialog, applied on OK.
    void OptionsItemClick();

    /// What the window runs on.
    TRuleEngine& Engine() const { return *RuleEngine; }
    /// Sets the caption and the grid's stale mark from the engine: "Pairlane", or what it is attached to.
    void ShowLink();
    /// The window this one was attached to has closed and its settings folder is free: this window takes
    /// its rules over (the folder locked, App.ini loaded, the pairs started, the control socket served).
    void TakeOver();

    /// Selected index of LogTypeRG: 0 "ASCII", 1 "HEX", -1 nothing.
    int LogTypeIndex() const;
    void SetLogTypeIndex(int index);

    /// The supervisor pass the tick runs; SuperviseRules unless a test replaces it.
    std::function<void()> SupervisePass;
    /// Shows the colour dialog modally; true when the operator confirms. Tests replace it.
    static std::function<bool(QColorDialog& dialog)> ExecuteColorDialog;
    /// Runs the rule options dialog; tests replace it so that nothing blocks.
    static std::function<bool(TRuleOptionsDialog& dialog)> ExecuteOptionsDialog;
    /// Asks the operator to confirm a deletion (question in Russian); true to delete. Tests replace it.
    static std::function<bool(QWidget* parent, const QString& question)> ConfirmDelete;
    /// Shows a desktop notification (ShowDesktopNotice); tests replace it.
    static std::function<void(const QString& title, const QString& body)> Notify;

    /// The size the window opens with and the smallest it may take: the form's client area.
    static constexpr int ClientWidth = 638;
    static constexpr int ClientHeight = 403;

    // Components, as the form lays them out.
    QTabWidget* PageControl1;
    QWidget* OptionsTS;
    QSplitter* GridSplit;   // the grid above a second view of the journal (closed at first)
    TRuleTable* ProxySG;
    TJournalView* GridLog;
    QGroupBox* AddRuleGB;
    QGroupBox* GroupBox1;
    QComboBox* TypeCB1;
    TLabeledEdit* Port1Edit;
    TLabeledEdit* Host1Edit;
    QLabel* Label1;
    QGroupBox* GroupBox2;
    QComboBox* TypeCB2;
    TLabeledEdit* Port2Edit;
    TLabeledEdit* Host2Edit;
    QGroupBox* GroupBox3;
    QGroupBox* LogTypeRG;
    QButtonGroup* LogTypeItems;
    TColorSwatch* ColorEdit;
    QPushButton* ApplyRuleBitBtn;
    QWidget* LogTS;
    TJournalView* LogRE;
    QWidget* AboutTS;
    QLabel* Image1;
    QLabel* Label2;
    QLabel* Label3;
    TClickLabel* GoToSiteLabel;
    QLabel* BuildDateLabel;
    QColorDialog* ColorDialog;
    QTimer* CheckTimer;
    QMenu* GridMenu;
    QAction* OptionsItem;
    QPushButton* OptionsBitBtn;
    RuleOptions EditorOptions;  // the options the next Apply gives the rule
    /// True while the editor holds no rule of the grid's nor options the operator chose: its rule is new and
    /// gets the field defaults on its listening sockets (WithFieldDefaults), shown by the options dialog.
    /// Loading a rule, the dialog's OK and Apply end it.
    bool EditorNew = true;
    /// The options the next Apply gives the rule: EditorOptions, with the field defaults on the listening
    /// sockets of a new rule.
    RuleOptions OptionsToApply(bool listens1, bool listens2) const;
    QAction* DeleteItem;

protected:
    void showEvent(QShowEvent* event) override;
    /// The grid (with the journal under it) and the journal's tab take the room above the form's size; the
    /// editor keeps its size under the grid.
    void resizeEvent(QResizeEvent* event) override;
    /// Enter or Return that no editor control used applies the editor's rule.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreateComponents();
    void CreateEditor();
    void CreateAbout();
    void Tick();
    /// After the grid's refresh: the caption's count of alarms, and a desktop notification for the alarms
    /// begun since the last tick while the window is shown.
    void WatchAlarms();
    void WatchEngine();
    void RestoreWindowSettings();
    void SaveWindowSettings() const;

    std::unique_ptr<TRuleEngine> RuleEngine;
    bool Shown = false;
    bool Refreshing = false;  // RefreshGrid runs: a move of the current row loads no rule
    bool Destroyed = false;
    std::int32_t AlarmsShown = 0;  // the caption's count
    std::map<const RuleData*, std::array<std::int64_t, 2>> AlarmsNotified;  // AlarmSince of each alarm told of
};

/// One process owns a settings folder: takes the folder's lock for the rest of the process. When
/// another process holds it, says so (a message box naming the folder, and standard error) and
/// returns false; the caller then ends without touching the settings.
bool OwnSettingsFolder();

/// The one window, from its construction to the end of the process.
extern TMainForm* MainForm;
/// True while a tick runs; touched only by the tick.
extern bool TickBusy;
