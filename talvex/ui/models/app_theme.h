#pragma once

#include <array>
#include <optional>
#include <string_view>

// The product kit behind the shared colours: which of the maker's
// applications is running, and the colour scheme an appearance choice asks
// for. The colours themselves are in talvex/ui/theme_colors.h.
namespace talvex::AppTheme {

enum class Product { meetings, dictation };

// In declaration order.
inline constexpr std::array<Product, 2> allProducts{Product::meetings, Product::dictation};

// The raw value: "meetings", "dictation".
std::string_view toString(Product product);
// The product whose raw value is `rawValue`, else none.
std::optional<Product> productFromString(std::string_view rawValue);

// The bundle identifier by which a product is recognised; the dictation
// app's is the identifier it is built with.
std::string_view bundleIdentifier(Product product);

// The product of a bundle identifier: the first product (in declaration
// order) whose identifier equals it or is followed in it by a full stop, so
// "<id>.review" is still that product; `meetings` when none matches or there
// is no identifier.
Product resolve(std::optional<std::string_view> bundleIdentifier);

// The running application's product, from its bundle identifier; worked out
// once.
Product product();

enum class ColorScheme { light, dark };

// The scheme an "appearance" value asks for: "light" and "dark" their own,
// anything else (also "system") none, leaving it to the system.
std::optional<ColorScheme> scheme(std::string_view appearance);

}  // namespace talvex::AppTheme
