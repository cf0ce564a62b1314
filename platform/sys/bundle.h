#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The application's bundle: its identifier, its information values (what an
// information property list holds elsewhere: "CFBundleVersion" and the like)
// and the path of its executable.
//
// The main bundle's values are fixed at build time (CMake generates them from
// the TALVEX_* cache variables). A process-level test can replace them with a
// JSON object in a file named by the environment variable TALVEX_BUNDLE_INFO;
// unit tests build bundles in code.
namespace platform::sys {

class Bundle {
 public:
  // One information value: text, a number or a boolean. Keys without a value
  // are simply absent.
  using InfoValue = std::variant<std::string, double, bool>;
  using InfoDictionary = std::map<std::string, InfoValue, std::less<>>;

  // The key of the identifier inside an information dictionary.
  static constexpr std::string_view kIdentifierKey = "CFBundleIdentifier";

  Bundle() = default;
  // The identifier is the text value of kIdentifierKey, when there is one.
  explicit Bundle(InfoDictionary info, std::filesystem::path executablePath = {});
  // A bundle with this identifier (none removes kIdentifierKey from `info`).
  Bundle(std::optional<std::string> identifier, InfoDictionary info, std::filesystem::path executablePath = {});

  // The running application's bundle: the values configured at build time,
  // or, when TALVEX_BUNDLE_INFO names a file, that file's values, which
  // replace the built-in ones whole. Read once. Throws std::runtime_error
  // naming the file when it cannot be read or does not hold a JSON object;
  // the next call tries again.
  static const Bundle& main();

  // Reads an information dictionary from JSON text: an object whose string,
  // number and boolean members become values; members of other types are
  // left out. Throws std::runtime_error when the text is not a JSON object.
  static InfoDictionary infoFromJson(std::string_view json);

  // The reverse-DNS identifier, also the name of the application's folders.
  const std::optional<std::string>& identifier() const { return identifier_; }
  const InfoDictionary& infoDictionary() const { return info_; }
  // The value of `key`, or none.
  std::optional<InfoValue> infoValue(std::string_view key) const;
  // The value of `key` when it is text, or none.
  std::optional<std::string> infoString(std::string_view key) const;
  const std::filesystem::path& executablePath() const { return executablePath_; }

 private:
  std::optional<std::string> identifier_;
  InfoDictionary info_;
  std::filesystem::path executablePath_;
};

}  // namespace platform::sys
