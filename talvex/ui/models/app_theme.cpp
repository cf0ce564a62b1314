#include "talvex/ui/models/app_theme.h"

#include "platform/sys/bundle.h"

namespace talvex::AppTheme {

std::string_view toString(Product product) {
  switch (product) {
    case Product::meetings:
      return "meetings";
    case Product::dictation:
      return "dictation";
  }
  return "meetings";
}

std::optional<Product> productFromString(std::string_view rawValue) {
  for (const Product product : allProducts) {
    if (toString(product) == rawValue) return product;
  }
  return std::nullopt;
}

std::string_view bundleIdentifier(Product product) {
  switch (product) {
    case Product::meetings:
      return "org.talvex.Meetings";
    case Product::dictation:
      return TALVEX_DICTATION_BUNDLE_IDENTIFIER;
  }
  return "org.talvex.Meetings";
}

Product resolve(std::optional<std::string_view> identifier) {
  const std::string_view text = identifier.value_or(std::string_view());
  for (const Product product : allProducts) {
    const std::string_view own = bundleIdentifier(product);
    if (own.empty()) continue;  // an application built without an identifier
    if (text == own) return product;
    if (text.size() > own.size() && text.starts_with(own) && text[own.size()] == '.') return product;
  }
  return Product::meetings;
}

Product product() {
  static const Product running = [] {
    const auto& identifier = platform::sys::Bundle::main().identifier();
    return resolve(identifier ? std::optional<std::string_view>(*identifier) : std::nullopt);
  }();
  return running;
}

std::optional<ColorScheme> scheme(std::string_view appearance) {
  if (appearance == "light") return ColorScheme::light;
  if (appearance == "dark") return ColorScheme::dark;
  return std::nullopt;
}

}  // namespace talvex::AppTheme
