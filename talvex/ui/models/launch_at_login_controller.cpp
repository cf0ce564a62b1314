#include "talvex/ui/models/launch_at_login_controller.h"

#include <string_view>
#include <system_error>

#include "platform/sys/bundle.h"
#include "talvex/core/text_utilities.h"

namespace talvex {

namespace {

// Resolves the links of the part that exists and tidies the rest, so a path
// that is not there yet still compares by its text.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto result = std::filesystem::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

}  // namespace

bool isLaunchAtLoginReviewBuild(const platform::sys::Bundle& bundle) {
  const std::string_view identifier = bundle.identifier() ? std::string_view(*bundle.identifier()) : "";
  if (identifier.ends_with(".review")) return true;
  for (const auto& [key, value] : bundle.infoDictionary()) {
    if (key.starts_with("TalvexReview")) return true;
  }
  return identifier.find(".review.") != std::string_view::npos;
}

std::vector<std::filesystem::path> launchAtLoginInstallFolders(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> folders{"/usr", "/opt"};
  if (!home.empty()) folders.push_back(home / ".local");
  return folders;
}

bool runsFromInstallFolder(const std::filesystem::path& executable,
                           const std::vector<std::filesystem::path>& folders) {
  if (!executable.is_absolute()) return false;
  const auto path = resolved(executable);
  if (!path) return false;
  const std::string text = path->string();
  for (const auto& folder : folders) {
    if (!folder.is_absolute()) continue;
    const auto root = resolved(folder);
    if (!root) continue;
    std::string prefix = root->string();
    if (!prefix.ends_with('/')) prefix += '/';
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string> launchAtLoginUnavailableReason(const platform::sys::Bundle& bundle,
                                                          const std::optional<std::filesystem::path>& executable,
                                                          const std::vector<std::filesystem::path>& folders) {
  if (isLaunchAtLoginReviewBuild(bundle)) return "Launch at login is unavailable in review builds.";
  if (!executable || !runsFromInstallFolder(*executable, folders)) {
    return "Install this app under /usr, /opt or ~/.local and reopen it to enable launch at login.";
  }
  return std::nullopt;
}

std::shared_ptr<LaunchAtLoginController> LaunchAtLoginController::make(MainExecutor& executor,
                                                                       std::shared_ptr<LoginItemService> service,
                                                                       std::optional<std::string> unavailableReason) {
  return std::make_shared<LaunchAtLoginController>(Key{}, executor, std::move(service), std::move(unavailableReason));
}

LaunchAtLoginController::LaunchAtLoginController(Key, MainExecutor& executor, std::shared_ptr<LoginItemService> service,
                                                 std::optional<std::string> unavailableReason)
    : executor_(executor), service_(std::move(service)), unavailableReason_(std::move(unavailableReason)) {
  refreshStatus();
}

bool LaunchAtLoginController::isRegistered() const {
  const auto status = status_.get();
  return status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval;
}

void LaunchAtLoginController::refreshStatus() { status_.set(service_->status()); }

void LaunchAtLoginController::setEnabled(bool enabled) {
  if (unavailableReason_ || isUpdating_.get()) return;
  refreshStatus();
  if (enabled == isRegistered()) return;
  isUpdating_.set(true);
  errorMessage_.set(std::nullopt);
  executor_.post([weak = weak_from_this(), enabled] {
    const auto self = weak.lock();
    if (!self) return;
    if (enabled) {
      std::exception_ptr error;
      try {
        self->service_->registerItem();
      } catch (...) {
        error = std::current_exception();
      }
      self->finish(error);
      return;
    }
    // The removal completes elsewhere; its result comes back to the main
    // thread, to a controller that may be gone by then.
    self->service_->unregisterItem([weak, &executor = self->executor_](std::exception_ptr error) {
      executor.post([weak, error] {
        if (const auto self = weak.lock()) self->finish(error);
      });
    });
  });
}

void LaunchAtLoginController::openSystemSettingsLoginItems() { service_->openSystemSettingsLoginItems(); }

void LaunchAtLoginController::finish(std::exception_ptr error) {
  if (error) errorMessage_.set("Could not change launch at login: " + errorDescription(error));
  refreshStatus();
  isUpdating_.set(false);
}

}  // namespace talvex
