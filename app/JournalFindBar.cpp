// The journal's find bar.
#include "JournalFindBar.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

// Lays out the row of find controls and turns Enter, the two direction buttons and the close
// button into signals. Text() and Hex() are read when a request goes out, so it carries what the
// controls show at that moment. The receiver does the search and answers through ShowFound(),
// which sets the status label. The bar starts hidden, and Open() brings it up.
TJournalFindBar::TJournalFindBar(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(4);
    layout->addWidget(new QLabel(QStringLiteral("Найти:"), this));
    FindEdit = new QLineEdit(this);
    layout->addWidget(FindEdit, 1);
    FindMode = new QComboBox(this);
    FindMode->addItem(QStringLiteral("Текст"));
    FindMode->addItem(QStringLiteral("HEX байты"));
    layout->addWidget(FindMode);
    auto* previous = new QPushButton(QStringLiteral("Назад"), this);
    auto* next = new QPushButton(QStringLiteral("Далее"), this);
    auto* close = new QToolButton(this);
    close->setText(QStringLiteral("×"));
    close->setToolTip(QStringLiteral("Закрыть (Esc)"));
    close->setAutoRaise(true);
    layout->addWidget(previous);
    layout->addWidget(next);
    FindStatus = new QLabel(this);
    layout->addWidget(FindStatus);
    layout->addWidget(close);
    // Shift is read from the keyboard state because returnPressed carries no modifiers; with Shift
    // held the request goes backwards.
    connect(FindEdit, &QLineEdit::returnPressed, this, [this] {
        emit findRequested(Text(), Hex(), QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);
    });
    connect(next, &QPushButton::clicked, this, [this] { emit findRequested(Text(), Hex(), false); });
    connect(previous, &QPushButton::clicked, this, [this] { emit findRequested(Text(), Hex(), true); });
    connect(close, &QToolButton::clicked, this, &TJournalFindBar::closeRequested);
    hide();
}

void TJournalFindBar::Open() {
    show();
    FindEdit->setFocus();
    FindEdit->selectAll();
}

void TJournalFindBar::ShowFound(bool found) { FindStatus->setText(found ? QString() : QStringLiteral("не найдено")); }

QString TJournalFindBar::Text() const { return FindEdit->text(); }

// Index 1 is the second item the constructor adds, so the order of its addItem calls matters.
bool TJournalFindBar::Hex() const { return FindMode->currentIndex() == 1; }
