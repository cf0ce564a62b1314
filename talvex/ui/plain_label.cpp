#include "talvex/ui/plain_label.h"

#include <QLabel>
#include <QMessageBox>

namespace talvex {

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

void showAsPlainText(QMessageBox& box) {
  box.setTextFormat(Qt::PlainText);
  for (QLabel* label : box.findChildren<QLabel*>()) {
    if (label->objectName() == QStringLiteral("qt_msgbox_label") ||
        label->objectName() == QStringLiteral("qt_msgbox_informativelabel")) {
      label->setTextFormat(Qt::PlainText);
    }
  }
}

}  // namespace talvex
