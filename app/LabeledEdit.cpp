// A one-line edit with its caption label above it.
#include "LabeledEdit.h"

namespace {
// Creates the label as a sibling of the edit under the same parent, so setVisible has to pass the
// state on to it.
constexpr int EditHeight = 21;
constexpr int LabelSpacing = 3;
}  // namespace

TLabeledEdit::TLabeledEdit(const QString& caption, int left, int top, int width, QWidget* parent)
    : QLineEdit(parent), EditLabel(new QLabel(caption, parent)) {
    setGeometry(left, top, width, EditHeight);
    EditLabel->adjustSize();
    // The height is right only after adjustSize(): 13 with top 50 gives 34.
    EditLabel->move(left, top - LabelSpacing - EditLabel->height());
    EditLabel->setBuddy(this);
}

void TLabeledEdit::setVisible(bool visible) {
    QLineEdit::setVisible(visible);
    EditLabel->setVisible(visible);
}
