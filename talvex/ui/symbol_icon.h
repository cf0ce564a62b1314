#pragma once

#include <QIcon>
#include <optional>
#include <string_view>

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

}  // namespace talvex
