#pragma once

#include <QIcon>
#include <optional>
#include <string_view>

class QLabel;

// The views name their pictograms by system symbol names ("mic.fill",
// "xmark", ...). Here each stands for an icon of the freedesktop icon theme,
// drawn by hand where the theme has none, so every symbol always shows.
namespace talvex {

// The theme icon name for a symbol; none for a symbol the table lacks.
std::optional<std::string_view> freedesktopIconName(std::string_view symbolName);

// The theme's icon for a symbol, or the drawn one when the theme lacks it; a
// null icon for a symbol the table lacks.
QIcon symbolIcon(std::string_view symbolName);
// Only the drawn icon (in the palette's text colour, any size); null for a
// symbol the table lacks.
QIcon paintedSymbolIcon(std::string_view symbolName);

// Shows the symbol's icon at `size` on `label`, and its name in the label's
// "symbol" property (what is shown can be told without comparing pixels).
// The picture is drawn again whenever the palette changes: a label made
// before an appearance change keeps showing it in the new text colour.
void showSymbol(QLabel* label, std::string_view symbolName, int size);

}  // namespace talvex
