#pragma once

#include <QString>

class QLabel;
class QMessageBox;
class QWidget;

namespace talvex {

// A label that shows its text as typed, never as markup. Every label that
// may show a text the application did not write (a transcript, a title, a
// file name, an error carrying input) is made here: Qt would otherwise guess
// rich text from a leading tag and render "<img src=…>" as an image it
// loads.
QLabel* plainLabel(const QString& text = QString(), QWidget* parent = nullptr);
inline QLabel* plainLabel(QWidget* parent) { return plainLabel(QString(), parent); }

// The same for a message box's text and informative text; call it once both
// are set.
void showAsPlainText(QMessageBox& box);

}  // namespace talvex
