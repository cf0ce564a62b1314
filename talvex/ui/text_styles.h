#pragma once

#include <QFont>

class QWidget;

// The text styles of the shared views. Sizes are in logical pixels, the unit
// every other measure of the views is given in.
namespace talvex::TextStyles {

QFont body();                   // 13
QFont callout();                // 12
QFont caption();                // 10
QFont headline();               // 13, semibold
QFont title3Semibold();         // 15, semibold
QFont system(int pixelSize);    // the application font at a fixed size
QFont monospacedCaption();      // the fixed-pitch system font at caption size

// Draws the widget's text in the secondary (dimmed) colour of its palette.
void secondary(QWidget* widget);

}  // namespace talvex::TextStyles
