// The rule options dialog: the rule's name and whether it is disabled; per socket, client replacement, a peer
// kept when the client leaves, bind address, allowed sources, keepalive, the connect time limit and the alarm
// time; for the rule, half-close, its journaling level and the text encoding of its chunks. Options that do
// not apply to a socket's kind (a listening or a connecting one) are shown greyed; Apply does not store them.
#pragma once

#include <QDialog>

#include "RuleOptions.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QSpinBox;

class TRuleOptionsDialog : public QDialog {
    Q_OBJECT

public:
    explicit TRuleOptionsDialog(QWidget* owner = nullptr);

    /// Shows options in the controls; listens1/listens2 say which sockets listen (the others connect).
    void SetOptions(const RuleOptions& options, bool listens1, bool listens2);
    /// The options the controls describe, over those SetOptions was given (what the dialog does not
    /// show stays). Raises Exception with a message that names the socket and the field ("Сокет 1,
    /// разрешённые адреса: ...") when a field cannot be read.
    RuleOptions Options() const;

    /// OK: the options are read; a field that cannot be read shows the error box and the dialog stays.
    void accept() override;

    struct SideControls {
        QGroupBox* Box = nullptr;
        QCheckBox* Replace = nullptr;
        QCheckBox* KeepPeer = nullptr;
        QLineEdit* Bind = nullptr;
        QLineEdit* Allow = nullptr;
        QCheckBox* KeepAlive = nullptr;
        QSpinBox* KeepAliveSeconds = nullptr;
        QCheckBox* ConnectTimeout = nullptr;
        QSpinBox* ConnectSeconds = nullptr;
        QLineEdit* AlarmMinutes = nullptr;  // empty: no alarm
    };
    QLineEdit* Name = nullptr;
    QCheckBox* Disabled = nullptr;
    SideControls Sides[2];
    QCheckBox* HalfClose = nullptr;
    QSpinBox* HalfCloseSeconds = nullptr;
    QComboBox* Log = nullptr;   // the rule's journaling level, in JournalLevel's order
    QComboBox* Text = nullptr;  // the encoding of its chunks as characters, in TextEncoding's order

private:
    RuleOptions Given;  // what SetOptions showed: the options this dialog has no control for stay as they were
    SideControls MakeSide(int side);
};

/// The options that apply to a socket (and the rule's half-close), as a Russian phrase for tooltips;
/// empty when all are at their defaults.
QString OptionsSummary(const RuleOptions& options, int side);
/// The grid's mark of a socket with options (a gear), or empty.
QString OptionsMark(const RuleOptions& options, int side);
