#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "talvex/ui/models/launch_at_login_controller.h"

// Launch at login on a Linux desktop: an XDG autostart entry
// "<identifier>.desktop" in $XDG_CONFIG_HOME/autostart that runs this
// executable. The entry is the only state: nothing is remembered elsewhere,
// so an entry the user removes or edits shows at the next status read.
namespace talvex {

class XdgAutostartLoginItems final : public LoginItemService {
 public:
  // `executable` is the running program with its links resolved, none when
  // it cannot be known; `identifier` names the entry.
  XdgAutostartLoginItems(std::filesystem::path autostartFolder, std::optional<std::string> identifier,
                         std::string name, std::optional<std::filesystem::path> executable);
  // Waits for a removal still running.
  ~XdgAutostartLoginItems() override;
  XdgAutostartLoginItems(const XdgAutostartLoginItems&) = delete;
  XdgAutostartLoginItems& operator=(const XdgAutostartLoginItems&) = delete;

  // Not found without an executable or a usable identifier; enabled for an
  // entry that runs this executable and is not hidden; otherwise (no entry,
  // a hidden one, one that runs another program, one that does not read as
  // a desktop entry) not registered.
  LoginItemStatus status() override;
  // Writes the entry crash-safely, replacing whatever was there.
  void registerItem() override;
  // Removes the entry on a worker thread; an entry already gone is success.
  void unregisterItem(Completion done) override;
  // Nothing: autostart entries need no approval.
  void openSystemSettingsLoginItems() override {}

  // The entry's path, none without a usable identifier.
  std::optional<std::filesystem::path> entryPath() const;

 private:
  std::filesystem::path folder_;
  std::optional<std::string> identifier_;
  std::string name_;
  std::optional<std::filesystem::path> executable_;
  std::jthread worker_;
};

// The Exec value of an entry that runs `program` with no arguments, quoted
// and escaped as desktop entries require.
std::string desktopEntryExecValue(const std::filesystem::path& program);

// The program of an Exec value (its first argument, unescaped), or none when
// the value does not read.
std::optional<std::string> desktopEntryExecProgram(std::string_view value);

// The controller of the running application: its bundle, its executable and
// its autostart entry under $XDG_CONFIG_HOME.
std::shared_ptr<LaunchAtLoginController> makeLaunchAtLoginController(MainExecutor& executor);

}  // namespace talvex
