// The rule options dialog.
#include "RuleOptionsDialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QSpinBox>
#include <QStringList>
#include <QVBoxLayout>

#include "ErrorBox.h"
#include "Exception.h"
#include "QtText.h"
#include "RuleIni.h"

namespace {

// These show in a spin box while its option is off (stored as 0), so ticking the box offers a
// usable time. With KeepAlive 0 the box is unticked and shows 60. Ticking it and pressing OK
// stores 60, and leaving it unticked stores 0.
constexpr int DefaultKeepAlive = 60;
constexpr int DefaultConnectTimeout = 10;
constexpr int DefaultHalfClose = 60;

// The range starts at 1 because 0 means "off" in the options, and the check box beside the field
// says that instead.
QSpinBox* Seconds(int most, int value, QWidget* owner) {
    auto* box = new QSpinBox(owner);
    // Set before the value, since setValue clamps to the range in force at that moment.
    box->setRange(1, most);
    box->setValue(value);
    box->setSuffix(QStringLiteral(" с"));
    return box;
}

// A check box that enables its spin box.
QWidget* Switched(QCheckBox* check, QSpinBox* spin, QWidget* owner) {
    auto* row = new QWidget(owner);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(check);
    layout->addWidget(spin);
    layout->addStretch();
    // toggled fires only when the state changes, so the spin box of a fresh, unticked check box
    // has to be disabled by hand below.
    QObject::connect(check, &QCheckBox::toggled, spin, &QWidget::setEnabled);
    spin->setEnabled(false);
    return row;
}

// Reads one option from its text into options, or raises naming the field.
void SetOption(RuleOptions& options, const std::u16string& key, const QString& text, const QString& field) {
    std::string error;
    // Spaces around the text are dropped first. The parser's message is put after the field's
    // name, as in "Сокет 2, тревога: ...", because both sockets have fields of the same kind.
    if (!SetOptionFromText(options, key, text.trimmed().toStdString(), error))
        throw Exception(ToMString(field + QStringLiteral(": ") + QString::fromStdString(error)));
}

}  // namespace

// Builds the controls once, without a rule's values; SetOptions fills them and Options reads them
// back. Qt's parent links own every widget and layout made here, so the raw pointers kept in the
// members need no delete.
TRuleOptionsDialog::TRuleOptionsDialog(QWidget* owner) : QDialog(owner) {
    setWindowTitle(QStringLiteral("Параметры правила"));
    auto* layout = new QVBoxLayout(this);
    auto* rule = new QFormLayout;
    Name = new QLineEdit(this);
    Name->setMaxLength(static_cast<int>(MaxNameLength));
    Name->setPlaceholderText(QStringLiteral("без имени; например насос 3"));
    Name->setToolTip(QStringLiteral("Имя видно в подсказке таблицы и в pairlane ctl status; по нему правило "
                                    "находит pairlane ctl show, set, delete"));
    rule->addRow(QStringLiteral("Имя правила:"), Name);
    layout->addLayout(rule);
    Disabled = new QCheckBox(QStringLiteral("Правило отключено (остаётся в таблице, ничего не запускает)"), this);
    layout->addWidget(Disabled);
    // Side 0 is socket 1 and side 1 is socket 2, here and in RuleOptions::Sides.
    for (int side = 0; side < 2; ++side) {
        Sides[side] = MakeSide(side);
        layout->addWidget(Sides[side].Box);
    }
    HalfClose = new QCheckBox(QStringLiteral("Передавать полузакрытие, не дольше"), this);
    HalfCloseSeconds = Seconds(MaxHalfClose, DefaultHalfClose, this);
    HalfClose->setToolTip(QStringLiteral("Конец передачи от одной стороны передаётся другой, а встречное "
                                         "направление продолжает работать до её закрытия"));
    layout->addWidget(Switched(HalfClose, HalfCloseSeconds, this));
    auto* journal = new QFormLayout;
    Log = new QComboBox(this);
    // The order of the items is the numeric order of JournalLevel: SetOptions casts the level to
    // an index and Options casts the index back. Moving an item without the enum would silently
    // store another level.
    Log->addItems({QStringLiteral("каждую порцию данных"), QStringLiteral("подключения и ошибки"),
                   QStringLiteral("только ошибки")});
    Log->setToolTip(QStringLiteral("Что правило пишет в журнал; ошибки пишутся всегда"));
    journal->addRow(QStringLiteral("Журнал:"), Log);
    Text = new QComboBox(this);
    // Index 1 has to stay UTF-8, as Options tests for that index and SetOptions selects by the
    // enum's number.
    Text->addItems({QStringLiteral("Windows-1251"), QStringLiteral("UTF-8")});
    Text->setToolTip(QStringLiteral("Как показывать данные символами; байты вне UTF-8 показываются как \\xNN"));
    journal->addRow(QStringLiteral("Текст данных:"), Text);
    layout->addLayout(journal);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // OK goes through this class's accept, which may keep the dialog open; Cancel closes it
    // without reading any field.
    connect(buttons, &QDialogButtonBox::accepted, this, &TRuleOptionsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Returns plain pointers, so the struct can be copied freely: the group box belongs to the dialog
// and the other controls to the group box.
TRuleOptionsDialog::SideControls TRuleOptionsDialog::MakeSide(int side) {
    SideControls c;
    c.Box = new QGroupBox(side == 0 ? QStringLiteral("Сокет 1") : QStringLiteral("Сокет 2"), this);
    auto* form = new QFormLayout(c.Box);
    c.Replace = new QCheckBox(QStringLiteral("Новый клиент заменяет прежнего"), c.Box);
    c.Replace->setToolTip(QStringLiteral("Клиент, подключившийся к занятому порту, занимает место прежнего; "
                                         "соединение другого сокета не прерывается"));
    form->addRow(c.Replace);
    c.KeepPeer = new QCheckBox(QStringLiteral("Соединение другого сокета остаётся, когда клиент уходит"), c.Box);
    c.KeepPeer->setToolTip(QStringLiteral("Уход клиента этого сокета не перестраивает правило: соединение другого "
                                          "сокета сохраняется, а его данные ждут следующего клиента (опрос, при "
                                          "котором мастер подключается на каждый запрос)"));
    form->addRow(c.KeepPeer);
    c.Bind = new QLineEdit(c.Box);
    c.Bind->setPlaceholderText(QStringLiteral("все адреса"));
    form->addRow(QStringLiteral("Адрес прослушивания:"), c.Bind);
    c.Allow = new QLineEdit(c.Box);
    c.Allow->setPlaceholderText(QStringLiteral("все; например 10.0.0.0/8, 192.168.1.5"));
    form->addRow(QStringLiteral("Разрешённые адреса:"), c.Allow);
    c.KeepAlive = new QCheckBox(QStringLiteral("Проверять связь после тишины в"), c.Box);
    c.KeepAliveSeconds = Seconds(MaxKeepAlive, DefaultKeepAlive, c.Box);
    form->addRow(Switched(c.KeepAlive, c.KeepAliveSeconds, c.Box));
    c.ConnectTimeout = new QCheckBox(QStringLiteral("Ждать подключения не дольше"), c.Box);
    c.ConnectSeconds = Seconds(MaxConnectTimeout, DefaultConnectTimeout, c.Box);
    form->addRow(Switched(c.ConnectTimeout, c.ConnectSeconds, c.Box));
    // Free text where the other times have spin boxes: empty means no alarm, so no check box is
    // needed. The text is parsed only when Options runs.
    c.AlarmMinutes = new QLineEdit(c.Box);
    c.AlarmMinutes->setPlaceholderText(QStringLiteral("нет; минут, от %1 до %2").arg(MinAlarm).arg(MaxAlarm));
    c.AlarmMinutes->setToolTip(QStringLiteral("Тревога, когда от другой стороны этого сокета столько минут не было "
                                              "данных (или не было соединения): строка в журнале, отметка в таблице "
                                              "и команда тревоги (AlarmCommand)"));
    form->addRow(QStringLiteral("Тревога после тишины, мин:"), c.AlarmMinutes);
    return c;
}

// Fills every control from options. listens1 and listens2 say which sockets are servers; they
// decide which controls can be edited, not what is stored.
void TRuleOptionsDialog::SetOptions(const RuleOptions& options, bool listens1, bool listens2) {
    // Kept whole as the base for Options, so that whatever has no control here comes back
    // unchanged.
    Given = options;
    Name->setText(ToQString(options.Name));
    Disabled->setChecked(options.Disabled);
    const bool listens[2] = {listens1, listens2};
    for (int side = 0; side < 2; ++side) {
        const SideOptions& o = options.Sides[side];
        SideControls& c = Sides[side];
        c.Replace->setChecked(o.ReplaceClient);
        c.KeepPeer->setChecked(o.KeepPeer);
        c.Bind->setText(ToQString(o.Bind));
        c.Allow->setText(ToQString(o.Allow));
        c.KeepAlive->setChecked(o.KeepAlive > 0);
        c.KeepAliveSeconds->setValue(o.KeepAlive > 0 ? o.KeepAlive : DefaultKeepAlive);
        c.ConnectTimeout->setChecked(o.ConnectTimeout > 0);
        c.ConnectSeconds->setValue(o.ConnectTimeout > 0 ? o.ConnectTimeout : DefaultConnectTimeout);
        c.AlarmMinutes->setText(o.Alarm > 0 ? QString::number(o.Alarm) : QString());
        // These four apply to a listening socket, the connect timeout to a connecting one. A
        // disabled control still holds its value and Options still reads it, so an option that
        // does not fit the socket's present role is not lost.
        c.Replace->setEnabled(listens[side]);
        c.KeepPeer->setEnabled(listens[side]);
        c.Bind->setEnabled(listens[side]);
        c.Allow->setEnabled(listens[side]);
        c.ConnectTimeout->setEnabled(!listens[side]);
        // Must come after setChecked above, whose toggled signal enables the spin box whatever the
        // role. For a server with ConnectTimeout 15 the signal enables it and this line disables
        // it again.
        c.ConnectSeconds->setEnabled(!listens[side] && o.ConnectTimeout > 0);
        c.Box->setTitle((side == 0 ? QStringLiteral("Сокет 1") : QStringLiteral("Сокет 2")) +
                        (listens[side] ? QStringLiteral(" (сервер)") : QStringLiteral(" (клиент)")));
    }
    HalfClose->setChecked(options.HalfClose > 0);
    HalfCloseSeconds->setValue(options.HalfClose > 0 ? options.HalfClose : DefaultHalfClose);
    Log->setCurrentIndex(static_cast<int>(options.Log));
    Text->setCurrentIndex(static_cast<int>(options.Text));
    Given = options;
}

// Starts from the options given and overwrites what the controls show. Raises Exception at the
// first text field that does not parse; the dialog and Given stay as they were, so it can be
// called again after a correction.
RuleOptions TRuleOptionsDialog::Options() const {
    RuleOptions options = Given;
    // A value kept as the file had it goes once its control says what the option is.
    for (const char16_t* key : {u"ReplaceClient1", u"ReplaceClient2", u"KeepPeer1", u"KeepPeer2", u"Bind1", u"Bind2",
                                u"Allow1", u"Allow2", u"KeepAlive1", u"KeepAlive2", u"ConnectTimeout1",
                                u"ConnectTimeout2", u"Alarm1", u"Alarm2", u"HalfClose", u"Log", u"Text", u"Name", u"Disabled"})
        options.Kept.erase(key);
    SetOption(options, u"Name", Name->text(), QStringLiteral("Имя правила"));
    options.Disabled = Disabled->isChecked();
    for (int side = 0; side < 2; ++side) {
        const SideControls& c = Sides[side];
        // Completes the option's key: for the second side u"Bind" + n is "Bind2".
        const std::u16string n = side == 0 ? u"1" : u"2";
        const QString socket = side == 0 ? QStringLiteral("Сокет 1") : QStringLiteral("Сокет 2");
        options.Sides[side].ReplaceClient = c.Replace->isChecked();
        options.Sides[side].KeepPeer = c.KeepPeer->isChecked();
        SetOption(options, u"Bind" + n, c.Bind->text(), socket + QStringLiteral(", адрес прослушивания"));
        SetOption(options, u"Allow" + n, c.Allow->text(), socket + QStringLiteral(", разрешённые адреса"));
        options.Sides[side].KeepAlive = c.KeepAlive->isChecked() ? c.KeepAliveSeconds->value() : 0;
        options.Sides[side].ConnectTimeout = c.ConnectTimeout->isChecked() ? c.ConnectSeconds->value() : 0;
        SetOption(options, u"Alarm" + n, c.AlarmMinutes->text(), socket + QStringLiteral(", тревога"));
    }
    options.HalfClose = HalfClose->isChecked() ? HalfCloseSeconds->value() : 0;
    // A combo box with nothing selected has index -1, which becomes 0, the first level.
    options.Log = static_cast<JournalLevel>(std::clamp(Log->currentIndex(), 0, 2));
    options.Text = Text->currentIndex() == 1 ? TextEncoding::Utf8 : TextEncoding::Cp1251;
    return options;
}

void TRuleOptionsDialog::accept() {
    // Options is run only to see whether it raises; its result is dropped. The dialog closes only
    // if RunHandler returns true, so otherwise the operator's entries stay on screen.
    if (RunHandler([this] { (void)Options(); })) QDialog::accept();
}

QString OptionsMark(const RuleOptions& options, int side) {
    // Taken from the summary itself, so the gear shows exactly when there is text to explain it.
    return OptionsSummary(options, side).isEmpty() ? QString() : QStringLiteral("\u2699");
}

// Lists only what differs from the defaults, so a plain rule gives an empty string. A side other
// than 0 is read as the second socket.
QString OptionsSummary(const RuleOptions& options, int side) {
    const SideOptions& o = options.Sides[side == 0 ? 0 : 1];
    QStringList parts;
    if (o.ReplaceClient) parts << QStringLiteral("новый клиент заменяет прежнего");
    if (o.KeepPeer) parts << QStringLiteral("соединение другого сокета остаётся при уходе клиента");
    if (!o.Bind.IsEmpty()) parts << QStringLiteral("только адрес ") + ToQString(o.Bind);
    if (!o.Allow.IsEmpty()) parts << QStringLiteral("разрешены ") + ToQString(o.Allow);
    if (o.KeepAlive > 0) parts << QStringLiteral("проверка связи через %1 с").arg(o.KeepAlive);
    if (o.ConnectTimeout > 0) parts << QStringLiteral("подключение не дольше %1 с").arg(o.ConnectTimeout);
    if (o.Alarm > 0) parts << QStringLiteral("тревога после %1 мин тишины").arg(o.Alarm);
    // From here on the options belong to the whole rule and appear for both sides. With KeepAlive
    // 60 on socket 1 and HalfClose 30, socket 1 gives "проверка связи через 60 с; полузакрытие до
    // 30 с" and socket 2 only the second part.
    if (options.HalfClose > 0) parts << QStringLiteral("полузакрытие до %1 с").arg(options.HalfClose);
    if (options.Log == JournalLevel::Connections) parts << QStringLiteral("журнал: подключения и ошибки");
    if (options.Log == JournalLevel::Errors) parts << QStringLiteral("журнал: только ошибки");
    if (options.Text == TextEncoding::Utf8) parts << QStringLiteral("текст UTF-8");
    return parts.join(QStringLiteral("; "));
}
