#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvex/core/main_executor.h"
#include "talvex/core/published.h"

namespace platform::sys {
class Bundle;
}

// The choice to open the application when the user logs in: a small
// controller over the desktop's login-item service, with the two gates that
// keep the choice from being offered where it cannot work.
namespace talvex {

// The raw values are the service's own.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// The desktop's login-item service. Main thread only, except the completion
// of `unregisterItem`.
class LoginItemService {
 public:
  using Completion = std::function<void(std::exception_ptr error)>;

  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() = 0;
  // Throws an exception whose what() describes the failure for the user.
  virtual void registerItem() = 0;
  // Starts removing the item and returns; `done` is called once, from any
  // thread, with the failure or null.
  virtual void unregisterItem(Completion done) = 0;
  // Shows where the user approves login items; its result is ignored.
  virtual void openSystemSettingsLoginItems() = 0;
};

// Whether the bundle is a review build as far as launch at login goes: an
// identifier ending in ".review" or containing ".review.", or an information
// key beginning with "TalvexReview".
bool isLaunchAtLoginReviewBuild(const platform::sys::Bundle& bundle);

// The folders an installed copy runs from: "/usr", "/opt" and ".local" in
// the home folder.
std::vector<std::filesystem::path> launchAtLoginInstallFolders(const std::filesystem::path& home);

// Whether `executable`, with symbolic links resolved, lies inside one of
// `folders` (each also resolved, compared with a trailing "/").
bool runsFromInstallFolder(const std::filesystem::path& executable,
                           const std::vector<std::filesystem::path>& folders);

// Why the choice cannot be offered, or none: the review text wins over the
// location text; an executable that is not known counts as not installed.
std::optional<std::string> launchAtLoginUnavailableReason(const platform::sys::Bundle& bundle,
                                                          const std::optional<std::filesystem::path>& executable,
                                                          const std::vector<std::filesystem::path>& folders);

// Main thread only. Made through `make`: a request in flight holds it weakly.
class LaunchAtLoginController : public std::enable_shared_from_this<LaunchAtLoginController> {
 public:
  // Reads the status once; `unavailableReason` is fixed for the run.
  static std::shared_ptr<LaunchAtLoginController> make(MainExecutor& executor,
                                                       std::shared_ptr<LoginItemService> service,
                                                       std::optional<std::string> unavailableReason);

  LaunchAtLoginController(const LaunchAtLoginController&) = delete;
  LaunchAtLoginController& operator=(const LaunchAtLoginController&) = delete;

  const Published<LoginItemStatus>& status() const { return status_; }
  const Published<bool>& isUpdating() const { return isUpdating_; }
  const Published<std::optional<std::string>>& errorMessage() const { return errorMessage_; }
  const std::optional<std::string>& unavailableReason() const { return unavailableReason_; }

  // Enabled, or waiting for the user's approval.
  bool isRegistered() const;

  void refreshStatus();
  // Registers or unregisters on the main executor when the refreshed status
  // differs from `enabled`; ignored while unavailable or updating.
  void setEnabled(bool enabled);
  void openSystemSettingsLoginItems();

 private:
  struct Key {};

 public:
  LaunchAtLoginController(Key, MainExecutor& executor, std::shared_ptr<LoginItemService> service,
                          std::optional<std::string> unavailableReason);

 private:
  void finish(std::exception_ptr error);

  MainExecutor& executor_;
  std::shared_ptr<LoginItemService> service_;
  Published<LoginItemStatus> status_{LoginItemStatus::notRegistered};
  Published<bool> isUpdating_{false};
  Published<std::optional<std::string>> errorMessage_{std::nullopt};
  std::optional<std::string> unavailableReason_;
};

}  // namespace talvex
