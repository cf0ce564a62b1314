#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The application's identity and information values ("CFBundleVersion" and
// the like), fixed when the application is built.
namespace platform::sys {

class Bundle {
 public:
  using InfoValue = std::variant<bool, double, std::string>;
  using Info = std::map<std::string, InfoValue, std::less<>>;

  explicit Bundle(std::optional<std::string> identifier = std::nullopt, Info info = {});

  // The running application's bundle: the values configured at build time,
  // or, when the environment variable TALVEX_BUNDLE_INFO names a JSON file,
  // that file's object ("CFBundleIdentifier" gives the identifier; texts,
  // numbers and Booleans become information values). Read once.
  static const Bundle& main();

  // The reverse-DNS identifier, also the name of the application's folders.
  const std::optional<std::string>& identifier() const { return identifier_; }
  std::optional<InfoValue> infoValue(std::string_view key) const;
  // The value when it is text.
  std::optional<std::string> infoString(std::string_view key) const;

 private:
  std::optional<std::string> identifier_;
  Info info_;
};

}  // namespace platform::sys
