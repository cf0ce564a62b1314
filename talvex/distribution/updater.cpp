#include "talvex/distribution/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/net/url.h"
#include "platform/sys/directories.h"
#include "platform/sys/files.h"
#include "kestrelvox/shared/base/base64.h"
#include "talvex/distribution/build_number.h"
#include "talvex/distribution/executable_installer.h"
#include "talvex/distribution/update_signature.h"

namespace talvex {

namespace updater_detail {
// A descriptor closed on every path out. Outside the anonymous namespace
// because the download's lambdas capture it inside Updater::Impl.
struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace updater_detail

namespace {

using updater_detail::File;

namespace fs = std::filesystem;
using std::chrono::system_clock;
using Code = UpdaterError::Code;

constexpr auto kAutomaticCheckInterval = std::chrono::hours(24);

std::optional<system_clock::time_point> parseSeconds(const platform::sys::DefaultsValue& value) {
  std::int64_t seconds = 0;
  if (const auto* text = std::get_if<std::string>(&value)) {
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  } else if (const auto* number = std::get_if<double>(&value)) {
    // A stored number a hand edit may leave; beyond the clock's range it means nothing.
    if (!(*number >= -9.0e15 && *number <= 9.0e15)) return std::nullopt;
    seconds = static_cast<std::int64_t>(*number);
  } else {
    return std::nullopt;
  }
  return system_clock::time_point(std::chrono::seconds(seconds));
}

std::string describeItem(const UpdateItem& item) { return item.shortVersion + " (" + item.version + ")"; }

}  // namespace

UpdaterObservation::UpdaterObservation(UpdaterObservation&& other) noexcept
    : remove_(std::exchange(other.remove_, nullptr)) {}

UpdaterObservation& UpdaterObservation::operator=(UpdaterObservation&& other) noexcept {
  if (this != &other) {
    cancel();
    remove_ = std::exchange(other.remove_, nullptr);
  }
  return *this;
}

void UpdaterObservation::cancel() {
  if (auto remove = std::exchange(remove_, nullptr)) remove();
}

// Compared as written: "HTTPS://" is refused as the telemetry endpoint is.
bool isHttpsUpdateAddress(std::string_view text) {
  const auto url = platform::net::Url::parse(text);
  return url && text.starts_with("https://") && !url->host.empty();
}

UpdaterConfiguration UpdaterConfiguration::fromBundle(const platform::sys::Bundle& bundle) {
  UpdaterConfiguration configuration;
  configuration.feedUrl = bundle.infoString(kUpdateFeedUrlInfoKey).value_or("");
  if (const auto key = bundle.infoString(kUpdatePublicKeyInfoKey)) {
    configuration.publicKey = kestrelvox::decodeBase64(*key).value_or("");
  }
  configuration.currentBuild = bundle.infoString("CFBundleVersion").value_or("");
  std::string folder = bundle.identifier().value_or("");
  // The identifier names one folder; anything else falls back to the name the defaults store uses.
  if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos ||
      folder.find('\0') != std::string::npos) {
    folder = "talvex";
  }
  configuration.cacheFolder = platform::sys::cacheHome() / folder / "updates";
  return configuration;
}

struct Updater::Impl : std::enable_shared_from_this<Impl> {
  using Job = std::function<void(std::stop_token)>;

  // What the current cycle found and fetched; touched by the worker only.
  struct Cycle {
    std::uint64_t id = 0;
    bool userInitiated = false;
    UpdateItem item;
    std::optional<fs::path> download;
  };

  Impl(UpdaterConfiguration configuration, platform::sys::DefaultsStore& defaults, UpdaterDelegate& delegate,
       UpdateUserDriver& driver)
      : configuration(std::move(configuration)),
        defaults(defaults),
        delegate(delegate),
        driver(driver),
        automaticChecks(defaults.boolean(kAutomaticChecksKey).value_or(false)),
        automaticDownloads(defaults.boolean(kAutomaticDownloadsKey).value_or(false)) {
    // A last check in the future (the clock was set back) counts as now.
    if (const auto stored = defaults.object(kLastCheckKey)) {
      if (const auto seconds = parseSeconds(*stored)) lastCheck = std::min(*seconds, system_clock::now());
    }
  }

  UpdaterConfiguration configuration;
  platform::sys::DefaultsStore& defaults;
  UpdaterDelegate& delegate;
  UpdateUserDriver& driver;
  kestrelvox::AppLogger logger{"Updater"};

  mutable std::mutex mutex;
  std::condition_variable_any wake;
  bool started = false;
  bool shutDown = false;
  bool cycleOpen = false;
  bool automaticChecks;
  bool automaticDownloads;
  bool sendsProfile = false;
  std::optional<system_clock::time_point> lastCheck;
  std::uint64_t cycleCount = 0;
  std::deque<Job> jobs;
  std::uint64_t nextObserver = 1;
  std::map<std::uint64_t, std::pair<UpdaterProperty, std::function<void(bool)>>> observers;
  std::optional<BuildNumber> currentBuild;
  std::jthread worker;

  Cycle cycle;

  // ---- Calls out, through the executor --------------------------------------

  // `call` runs on the executor unless the updater is gone or shutting down by then.
  void post(std::function<void()> call) {
    auto guarded = [weak = weak_from_this(), call = std::move(call)] {
      const auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex);
        if (self->shutDown) return;
      }
      call();
    };
    if (configuration.callbackExecutor) {
      configuration.callbackExecutor(std::move(guarded));
    } else {
      guarded();
    }
  }

  // Runs `call` on the executor and waits for it; false when the updater stops first.
  bool postAndWait(std::function<void()> call, std::stop_token stop) {
    auto done = std::make_shared<bool>(false);
    post([this, call = std::move(call), done] {
      call();
      {
        std::lock_guard lock(mutex);
        *done = true;
      }
      wake.notify_all();
    });
    std::unique_lock lock(mutex);
    return wake.wait(lock, stop, [&] { return *done; });
  }

  bool valueLocked(UpdaterProperty property) const {
    switch (property) {
      case UpdaterProperty::canCheckForUpdates:
        return started && !cycleOpen;
      case UpdaterProperty::automaticallyChecksForUpdates:
        return automaticChecks;
      case UpdaterProperty::automaticallyDownloadsUpdates:
        return automaticDownloads;
    }
    return false;
  }

  void deliver(std::uint64_t id) {
    std::function<void(bool)> observer;
    bool value = false;
    {
      std::lock_guard lock(mutex);
      const auto found = observers.find(id);
      if (found == observers.end()) return;
      observer = found->second.second;
      value = valueLocked(found->second.first);
    }
    observer(value);
  }

  // Call without the mutex held.
  void notify(UpdaterProperty property) {
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, entry] : observers) {
        if (entry.first == property) ids.push_back(id);
      }
    }
    for (const auto id : ids) post([this, id] { deliver(id); });
  }

  // ---- The worker ------------------------------------------------------------

  void enqueue(Job job) {
    {
      std::lock_guard lock(mutex);
      if (shutDown) return;
      jobs.push_back(std::move(job));
    }
    wake.notify_all();
  }

  // A handler for the outside (a dialog's reply, the postponement's resume):
  // its first call queues `step` for the cycle it was made in; later calls,
  // calls after that cycle ended and calls after the updater is gone do nothing.
  template <typename... Args>
  std::function<void(Args...)> handler(std::type_identity_t<std::function<void(std::stop_token, Args...)>> step) {
    auto used = std::make_shared<std::atomic<bool>>(false);
    return [weak = weak_from_this(), used, id = cycle.id, step = std::move(step)](Args... args) {
      if (used->exchange(true)) return;
      const auto self = weak.lock();
      if (!self) return;
      self->enqueue([self = self.get(), id, step, args...](std::stop_token stop) {
        if (self->cycle.id != id || !self->isCycleOpen()) return;
        self->guardedStep(stop, [&] { step(stop, args...); });
      });
    };
  }

  bool isCycleOpen() const {
    std::lock_guard lock(mutex);
    return cycleOpen;
  }

  std::optional<system_clock::time_point> nextAutomaticCheckLocked() const {
    if (!started || !automaticChecks || cycleOpen) return std::nullopt;
    if (!lastCheck) return system_clock::time_point::min();
    return *lastCheck + kAutomaticCheckInterval;
  }

  // With the mutex held; the caller reports the change of `canCheckForUpdates`.
  void openCycleLocked(bool userInitiated) {
    cycleOpen = true;
    const std::uint64_t id = ++cycleCount;
    jobs.push_back([this, id, userInitiated](std::stop_token stop) {
      cycle = Cycle{id, userInitiated, {}, std::nullopt};
      guardedStep(stop, [&] { check(stop); });
    });
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      if (!jobs.empty()) {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job(stop);
        lock.lock();
        continue;
      }
      const auto due = nextAutomaticCheckLocked();
      if (due && *due <= system_clock::now()) {
        openCycleLocked(false);
        lock.unlock();
        notify(UpdaterProperty::canCheckForUpdates);
        lock.lock();
        continue;
      }
      const auto changed = [&] { return !jobs.empty() || nextAutomaticCheckLocked() != due; };
      if (due) {
        wake.wait_until(lock, stop, *due, changed);
      } else {
        wake.wait(lock, stop, changed);
      }
    }
  }

  // ---- One cycle, on the worker --------------------------------------------

  // Runs a step and ends the cycle with whatever it throws; a stop ends it silently.
  void guardedStep(const std::stop_token& stop, const std::function<void()>& step) {
    try {
      step();
      return;
    } catch (const UpdaterError& error) {
      if (!stop.stop_requested()) return abortCycle(error);
    } catch (const kestrelvox::CancellationError&) {
    } catch (const std::exception& error) {
      if (!stop.stop_requested()) {
        return abortCycle(UpdaterError(Code::installationFailed, std::string("The update failed: ") + error.what()));
      }
    }
    removeDownload();
  }

  platform::net::SessionConfiguration session() const {
    auto network = configuration.network;
    network.maximumRedirects = 0;
    return network;
  }

  // Runs a GET of `url`; `onData` takes the body of a 200 answer. Returns the status.
  int transfer(const std::string& url, const std::function<bool(const platform::net::HttpResponse&)>& onResponse,
               const std::function<bool(std::string_view)>& onData, const std::stop_token& stop, Code failure,
               const std::string& what) {
    platform::net::HttpRequest request;
    request.url = url;
    platform::net::HttpTransfer transfer(std::move(request), session());
    try {
      const auto response = transfer.run(
          {[&](const platform::net::HttpResponse& head) { return head.statusCode == 200 && onResponse(head); }, onData},
          stop);
      return response.statusCode;
    } catch (const platform::net::NetError& error) {
      kestrelvox::checkCancellation(stop);
      if (error.code() == platform::net::NetError::Code::httpTooManyRedirects) {
        throw UpdaterError(failure, "The " + what + " at " + url +
                                        " redirects to another address; updates are only fetched from the "
                                        "address given.");
      }
      throw UpdaterError(failure, "The " + what + " could not be fetched from " + url + ": " +
                                      platform::net::NetError::describe(error.code()));
    }
  }

  void recordLastCheck() {
    const auto now = system_clock::now();
    {
      std::lock_guard lock(mutex);
      lastCheck = now;
    }
    char text[24];
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto end = std::to_chars(std::begin(text), std::end(text), seconds).ptr;
    defaults.setString(kLastCheckKey, std::string_view(text, static_cast<std::size_t>(end - text)));
  }

  void check(const std::stop_token& stop) {
    recordLastCheck();
    if (sendsSystemProfileNow()) {
      // No profile exists here to filter; the question is asked as the delegate expects it.
      if (!postAndWait([this] { (void)delegate.allowedSystemProfileKeys(); }, stop)) return;
    }

    std::string feed;
    bool tooLarge = false;
    const int status = transfer(
        configuration.feedUrl, [](const platform::net::HttpResponse&) { return true; },
        [&](std::string_view chunk) {
          if (feed.size() + chunk.size() > kMaximumFeedBytes) {
            tooLarge = true;
            return false;
          }
          feed.append(chunk);
          return true;
        },
        stop, Code::feedUnavailable, "update feed");
    if (status != 200) {
      throw UpdaterError(Code::feedUnavailable, "The update feed at " + configuration.feedUrl +
                                                    " answered with HTTP status " + std::to_string(status) + ".");
    }
    if (tooLarge) throw UpdaterError(Code::invalidFeed, "The update feed is invalid: it is larger than 4 MiB.");

    const auto chosen = chooseUpdate(parseUpdateFeed(feed), *currentBuild);
    if (!chosen) {
      if (cycle.userInitiated) post([this] { driver.showUpToDate(); });
      throw UpdaterError(Code::noUpdateFound,
                         "You're up to date: no build newer than " + currentBuild->text() + " is published.");
    }
    cycle.item = *chosen;
    logger.info("Found update " + describeItem(cycle.item));
    post([this, item = cycle.item] { delegate.didFindValidUpdate(item); });

    if (cycle.userInitiated || !automaticallyDownloads()) {
      auto reply = handler<UpdateChoice>([this](std::stop_token next, UpdateChoice choice) {
        if (choice == UpdateChoice::later) {
          throw UpdaterError(Code::installationCancelled, "The update was not installed: the user declined it.");
        }
        downloadAndVerify(next, /*installApproved=*/true);
      });
      post([this, item = cycle.item, userInitiated = cycle.userInitiated, reply] {
        driver.showUpdateFound(item, userInitiated, reply);
      });
      return;
    }
    downloadAndVerify(stop, /*installApproved=*/false);
  }

  bool sendsSystemProfileNow() const {
    std::lock_guard lock(mutex);
    return sendsProfile;
  }

  bool automaticallyDownloads() const {
    std::lock_guard lock(mutex);
    return automaticDownloads;
  }

  void removeDownload() {
    if (!cycle.download) return;
    std::error_code ignored;
    fs::remove(*cycle.download, ignored);
    cycle.download.reset();
  }

  // Length first, then the signature; nothing of an unverified file is used.
  void verify(std::string_view bytes) const {
    const UpdateItem& item = cycle.item;
    if (bytes.size() != item.length) {
      throw UpdaterError(Code::wrongLength, "The downloaded update " + describeItem(item) + " has " +
                                                std::to_string(bytes.size()) + " bytes instead of " +
                                                std::to_string(item.length) + ".");
    }
    if (!item.edSignature) {
      throw UpdaterError(Code::unsignedUpdate, "The update " + describeItem(item) + " is not signed.");
    }
    const auto signature = kestrelvox::decodeBase64(*item.edSignature);
    if (!signature || !verifyEd25519Signature(configuration.publicKey, bytes, *signature)) {
      throw UpdaterError(Code::badSignature, "The update " + describeItem(item) +
                                                 " does not carry a valid signature of this app's publisher.");
    }
  }

  void download(const std::stop_token& stop) {
    const UpdateItem& item = cycle.item;
    std::string pattern = (configuration.cacheFolder / ("update-" + item.version + ".XXXXXX")).string();
    File file{::mkostemp(pattern.data(), O_CLOEXEC)};
    if (file.fd < 0) {
      const std::error_code error(errno, std::generic_category());
      throw UpdaterError(Code::downloadFailed, "The update cannot be saved in " + configuration.cacheFolder.string() +
                                                   ": " + error.message() + ".");
    }
    cycle.download = pattern;

    std::uint64_t received = 0;
    bool overLength = false;
    std::optional<std::int64_t> announced;
    std::error_code writeError;
    const int status = transfer(
        item.url,
        [&](const platform::net::HttpResponse& head) {
          // A server that announces another size is not sending this item: stop before the body.
          if (head.expectedContentLength >= 0 &&
              static_cast<std::uint64_t>(head.expectedContentLength) != item.length) {
            announced = head.expectedContentLength;
            return false;
          }
          return true;
        },
        [&](std::string_view chunk) {
          if (received + chunk.size() > item.length) {
            overLength = true;
            received += chunk.size();
            return false;
          }
          for (std::size_t written = 0; written < chunk.size();) {
            const ssize_t count = ::write(file.fd, chunk.data() + written, chunk.size() - written);
            if (count < 0) {
              if (errno == EINTR) continue;
              writeError = std::error_code(errno, std::generic_category());
              return false;
            }
            written += static_cast<std::size_t>(count);
          }
          received += chunk.size();
          return true;
        },
        stop, Code::downloadFailed, "update");
    if (status != 200) {
      throw UpdaterError(Code::downloadFailed,
                         "The update at " + item.url + " answered with HTTP status " + std::to_string(status) + ".");
    }
    if (announced) {
      throw UpdaterError(Code::wrongLength, "The update " + describeItem(item) + " is served with " +
                                                std::to_string(*announced) + " bytes instead of " +
                                                std::to_string(item.length) + ".");
    }
    if (writeError) {
      throw UpdaterError(Code::downloadFailed, "The update cannot be saved in " + configuration.cacheFolder.string() +
                                                   ": " + writeError.message() + ".");
    }
    if (overLength || received != item.length) {
      throw UpdaterError(Code::wrongLength,
                         "The downloaded update " + describeItem(item) + " has " +
                             (overLength ? "more than " + std::to_string(item.length) : std::to_string(received)) +
                             " bytes instead of " + std::to_string(item.length) + ".");
    }
  }

  std::string readDownload() const {
    try {
      return platform::sys::readFile(*cycle.download);
    } catch (const fs::filesystem_error& error) {
      throw UpdaterError(Code::downloadFailed, "The downloaded update cannot be read: " + error.code().message() + ".");
    }
  }

  void downloadAndVerify(const std::stop_token& stop, bool installApproved) {
    const UpdateItem& item = cycle.item;
    if (!isHttpsUpdateAddress(item.url)) {
      throw UpdaterError(Code::insecureAddress,
                         "The update " + describeItem(item) + " is not offered at an https address: " + item.url);
    }
    // Nothing unsigned is fetched: it could never be installed.
    if (!item.edSignature) {
      throw UpdaterError(Code::unsignedUpdate, "The update " + describeItem(item) + " is not signed.");
    }
    download(stop);
    verify(readDownload());
    logger.info("Downloaded and verified update " + describeItem(item));
    post([this, item] { delegate.didDownloadUpdate(item); });

    if (installApproved) return proceedToInstall();
    auto reply = handler<UpdateChoice>([this](std::stop_token, UpdateChoice choice) {
      if (choice == UpdateChoice::later) {
        throw UpdaterError(Code::installationDeferred, "The update was downloaded; its installation was deferred.");
      }
      proceedToInstall();
    });
    post([this, item, reply] { driver.showReadyToInstall(item, reply); });
  }

  void proceedToInstall() {
    auto resume = handler<>([this](std::stop_token stop) { install(stop); });
    post([this, item = cycle.item, resume] {
      if (!delegate.shouldPostponeRelaunch(item, resume)) resume();
    });
  }

  void install(const std::stop_token& stop) {
    const UpdateItem item = cycle.item;
    if (!postAndWait([this, item] { delegate.willInstallUpdate(item); }, stop)) return;
    // The file waited in the cache; what is installed is verified again as it is now.
    const std::string payload = readDownload();
    verify(payload);
    const fs::path executable = configuration.executablePath ? *configuration.executablePath : runningExecutableToReplace();
    installExecutable(executable, payload);
    removeDownload();
    logger.notice("Installed update " + describeItem(item) + " at " + executable.string() +
                  "; relaunching once the app is idle");
    // The running process keeps its own file, so the app went on working
    // while the new one was written; it is asked again now. Its answer and the
    // exec follow each other on the callback executor, so nothing it starts
    // in between is cut short.
    const auto relaunchNow = relaunchHandler(executable);
    post([this, item, relaunchNow] {
      if (!delegate.shouldPostponeRelaunch(item, relaunchNow)) relaunchNow();
    });
  }

  // Starts the installed build: meant to run on the callback executor's
  // thread, where the delegate decided the app may end. Its first call alone
  // counts; a relaunch that returns (a failed exec, or a hook that returns)
  // ends the cycle, with the failure when there was one. The new build is in
  // place whatever happened to the relaunch: the cycle finishes, it does not
  // abort.
  std::function<void()> relaunchHandler(const fs::path& executable) {
    auto finished = handler<std::optional<UpdaterError>>(
        [this](std::stop_token, const std::optional<UpdaterError>& error) { finishCycle(error); });
    auto used = std::make_shared<std::atomic<bool>>(false);
    return [weak = weak_from_this(), used, executable, finished] {
      if (used->exchange(true)) return;
      const auto self = weak.lock();
      if (!self) return;
      std::optional<UpdaterError> relaunchError;
      try {
        if (self->configuration.relaunch) {
          self->configuration.relaunch(executable);
        } else {
          relaunchExecutable(executable);
        }
      } catch (const UpdaterError& error) {
        relaunchError = error;
      } catch (const std::exception& error) {
        relaunchError =
            UpdaterError(Code::relaunchFailed, std::string("The updated app could not be started: ") + error.what());
      }
      if (relaunchError) {
        self->logger.error(relaunchError->what());
        self->driver.showUpdaterError(*relaunchError);
      }
      finished(relaunchError);
    };
  }

  void abortCycle(const UpdaterError& error) {
    if (error.isQuiet()) {
      logger.info(error.what());
    } else {
      logger.warning(error.what());
    }
    removeDownload();
    if (cycle.userInitiated && !error.isQuiet()) post([this, error] { driver.showUpdaterError(error); });
    post([this, error] { delegate.didAbortWithError(error); });
    finishCycle(error);
  }

  // The cycle is closed before the delegate hears of it, so its report may start the next one.
  void finishCycle(const std::optional<UpdaterError>& error) {
    removeDownload();
    {
      std::lock_guard lock(mutex);
      cycleOpen = false;
    }
    wake.notify_all();
    notify(UpdaterProperty::canCheckForUpdates);
    post([this, error] { delegate.didFinishUpdateCycle(error); });
  }

  // ---- Life ------------------------------------------------------------------

  void shutdown() {
    {
      std::lock_guard lock(mutex);
      shutDown = true;
      jobs.clear();
    }
    if (worker.joinable()) {
      worker.request_stop();
      worker.join();
    }
    // Nothing runs on the worker any more; a download it left is of no use.
    removeDownload();
  }
};

Updater::Updater(UpdaterConfiguration configuration, platform::sys::DefaultsStore& defaults, UpdaterDelegate& delegate,
                 UpdateUserDriver& userDriver)
    : impl_(std::make_shared<Impl>(std::move(configuration), defaults, delegate, userDriver)) {}

Updater::~Updater() { impl_->shutdown(); }

void Updater::start() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) return;
  }
  const UpdaterConfiguration& configuration = impl_->configuration;
  if (!isHttpsUpdateAddress(configuration.feedUrl)) {
    throw UpdaterError(Code::invalidConfiguration, "The update feed address \"" + configuration.feedUrl +
                                                       "\" is not an https address with a host.");
  }
  if (configuration.publicKey.size() != 32) {
    throw UpdaterError(Code::invalidConfiguration, "The update signing key is not a 32-byte Ed25519 public key.");
  }
  auto build = BuildNumber::parse(configuration.currentBuild);
  if (!build) {
    throw UpdaterError(Code::invalidConfiguration,
                       "The running build number \"" + configuration.currentBuild + "\" is not a valid build number.");
  }
  std::error_code error;
  fs::create_directories(configuration.cacheFolder, error);
  if (error || !fs::is_directory(configuration.cacheFolder)) {
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    throw UpdaterError(Code::cacheFolderUnavailable, "The folder for downloaded updates cannot be made at " +
                                                         configuration.cacheFolder.string() + ": " + error.message() +
                                                         ".");
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) return;
    impl_->currentBuild = std::move(build);
    impl_->started = true;
    impl_->worker = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->run(stop); });
  }
  impl_->notify(UpdaterProperty::canCheckForUpdates);
}

bool Updater::canCheckForUpdates() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->valueLocked(UpdaterProperty::canCheckForUpdates);
}

void Updater::checkForUpdates() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->valueLocked(UpdaterProperty::canCheckForUpdates)) return;
    impl_->openCycleLocked(true);
  }
  impl_->wake.notify_all();
  impl_->notify(UpdaterProperty::canCheckForUpdates);
}

bool Updater::automaticallyChecksForUpdates() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->automaticChecks;
}

void Updater::setAutomaticallyChecksForUpdates(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->automaticChecks == on) return;
    impl_->automaticChecks = on;
    impl_->defaults.setBool(kAutomaticChecksKey, on);
  }
  impl_->wake.notify_all();
  impl_->notify(UpdaterProperty::automaticallyChecksForUpdates);
}

bool Updater::automaticallyDownloadsUpdates() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->automaticDownloads;
}

void Updater::setAutomaticallyDownloadsUpdates(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->automaticDownloads == on) return;
    impl_->automaticDownloads = on;
    impl_->defaults.setBool(kAutomaticDownloadsKey, on);
  }
  impl_->notify(UpdaterProperty::automaticallyDownloadsUpdates);
}

bool Updater::sendsSystemProfile() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sendsProfile;
}

void Updater::setSendsSystemProfile(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->sendsProfile = on;
}

UpdaterObservation Updater::observe(UpdaterProperty property, std::function<void(bool)> observer) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(impl_->mutex);
    id = impl_->nextObserver++;
    impl_->observers.emplace(id, std::make_pair(property, std::move(observer)));
  }
  impl_->post([impl = impl_.get(), id] { impl->deliver(id); });
  return UpdaterObservation([weak = std::weak_ptr<Impl>(impl_), id] {
    if (const auto impl = weak.lock()) {
      std::lock_guard lock(impl->mutex);
      impl->observers.erase(id);
    }
  });
}

}  // namespace talvex
