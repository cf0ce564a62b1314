#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The application's persistent settings: one JSON object per application in
// $XDG_CONFIG_HOME/<bundle identifier>/defaults.json, kept in memory and
// written through whole on every change.
namespace platform::sys {

// A stored value that is neither a Boolean, a number nor a text: a list, a
// dictionary or null, as another version or a hand edit may leave.
struct DefaultsOtherValue {
  bool operator==(const DefaultsOtherValue&) const = default;
};
using DefaultsValue = std::variant<bool, double, std::string, DefaultsOtherValue>;

// Thread-safe. A store owns its file; two stores on one file in one process
// would overwrite each other's changes.
class DefaultsStore {
 public:
  // Reads `file` now. A missing file is an empty store. A file read whole
  // that is not a JSON object is logged and moved aside in its folder (to
  // "<name>.unreadable.json", or the next free "<name>.unreadable-<n>.json") and
  // the store starts empty. A file that cannot be read (no permission, an
  // I/O error), or an invalid one that cannot be moved aside, is logged and
  // left in place: the store starts empty and keeps its changes in memory,
  // so that file is never overwritten.
  explicit DefaultsStore(std::filesystem::path file);
  ~DefaultsStore();
  DefaultsStore(const DefaultsStore&) = delete;
  DefaultsStore& operator=(const DefaultsStore&) = delete;

  // $XDG_CONFIG_HOME/<identifier>/defaults.json. Throws std::invalid_argument
  // for an identifier that is not a single folder name.
  static std::filesystem::path fileFor(std::string_view applicationIdentifier);
  // The running application's store (Bundle::main's identifier, "talvex"
  // without one), made on first use.
  static DefaultsStore& standard();

  const std::filesystem::path& file() const;

  // The value under `key`, whatever its kind; none when absent.
  std::optional<DefaultsValue> object(std::string_view key) const;
  // The value when it is text.
  std::optional<std::string> string(std::string_view key) const;
  // The value when it is a Boolean; none when absent or of another kind, so
  // that each caller states its own default.
  std::optional<bool> boolean(std::string_view key) const;

  // Each change is written to disk at once. Returns false when that write
  // failed (logged); the change is kept in memory all the same.
  bool setBool(std::string_view key, bool value);
  bool setString(std::string_view key, std::string_view value);
  bool remove(std::string_view key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::sys
