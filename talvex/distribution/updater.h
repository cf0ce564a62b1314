#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http_transfer.h"
#include "platform/sys/bundle.h"
#include "platform/sys/defaults_store.h"
#include "talvex/distribution/update_feed.h"
#include "talvex/distribution/updater_error.h"

// The update engine: reads the signed feed, picks the newest build above the
// running one, downloads and verifies it, and installs it over the running
// executable before relaunching. The application decides through a delegate
// (when to install) and shows its dialogs through a user driver.
namespace talvex {

// Information values of the build that publish updates: the feed's https
// address, and the Base64 text of the 32-byte Ed25519 public key that signs
// the downloads. A build without them gets no updates.
inline constexpr std::string_view kUpdateFeedUrlInfoKey = "TalvexUpdateFeedURL";
inline constexpr std::string_view kUpdatePublicKeyInfoKey = "TalvexUpdatePublicKey";

// Where the two automatic settings and the time of the last check are kept.
inline constexpr std::string_view kAutomaticChecksKey = "talvex.updates.automaticChecks.v1";
inline constexpr std::string_view kAutomaticDownloadsKey = "talvex.updates.automaticDownloads.v1";
inline constexpr std::string_view kLastCheckKey = "talvex.updates.lastCheck.v1";

// An absolute https address with a host; the scheme is compared as written.
bool isHttpsUpdateAddress(std::string_view text);

struct UpdaterConfiguration {
  std::string feedUrl;
  // 32 raw bytes.
  std::string publicKey;
  // The running build ("CFBundleVersion").
  std::string currentBuild;
  // Downloads are kept here until installed or refused.
  std::filesystem::path cacheFolder;
  // The file an update replaces; without one, the running executable.
  std::optional<std::filesystem::path> executablePath;
  // Proxies, time-outs and trusted certificates of the transfers. Redirects
  // are never followed, whatever this says.
  platform::net::SessionConfiguration network;
  // Starts the installed build; without one, `relaunchExecutable`. Runs on
  // the callback executor's thread once the new executable is in place and
  // the delegate agreed to the relaunch; exec replaces the process without
  // the application's normal termination, so a hook is where an application
  // ends its run the way quitting does before it execs. A hook that returns
  // ends the cycle as finished; one that throws ends it with the error, which
  // the user driver shows.
  std::function<void(const std::filesystem::path& executable)> relaunch;
  // Runs every delegate, user-driver and observer call; without one they run
  // on the updater's own thread. An application passes its main-thread queue.
  std::function<void(std::function<void()>)> callbackExecutor;

  // The build's own values: the feed and key information values (a key that
  // is not valid Base64 becomes empty, which `start` refuses),
  // "CFBundleVersion", and $XDG_CACHE_HOME/<identifier>/updates ("talvex"
  // without an identifier).
  static UpdaterConfiguration fromBundle(const platform::sys::Bundle& bundle);
};

// The updater's calls into the application, each made through the callback
// executor. The defaults do nothing and never postpone.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;

  // Asked before a check only while sending a system profile is on. The
  // updater has no profile to send on Linux, so nothing is sent whatever the
  // answer.
  virtual std::vector<std::string> allowedSystemProfileKeys() { return {}; }
  virtual void didFindValidUpdate(const UpdateItem&) {}
  virtual void didDownloadUpdate(const UpdateItem&) {}
  // Called, and waited for, just before the executable is replaced.
  virtual void willInstallUpdate(const UpdateItem&) {}
  // The cycle ended without installing; `didFinishUpdateCycle` follows.
  virtual void didAbortWithError(const UpdaterError&) {}
  virtual void didFinishUpdateCycle(const std::optional<UpdaterError>&) {}
  // Asked twice: before a verified update is installed, and once it is in
  // place, right before the app is relaunched into it. Answering true holds
  // the installation (or the relaunch) until `resume` is called; meanwhile
  // the cycle stays open and no other is started. Only the first call of a
  // `resume` counts. The first question's `resume` may be called from any
  // thread; the second one's relaunches on the thread that calls it, so call
  // it on the callback executor's, right after finding the app idle.
  virtual bool shouldPostponeRelaunch(const UpdateItem&, std::function<void()> /*resume*/) { return false; }
};

enum class UpdateChoice { install, later };

// The updater's dialogs. A reply may come later and from any thread; only
// its first call counts. Called through the callback executor.
class UpdateUserDriver {
 public:
  virtual ~UpdateUserDriver() = default;

  // A check found `item`: download and install it now, or not. Asked for
  // every check the user starts and for automatic checks while automatic
  // downloads are off. "later" ends the cycle with 4007.
  virtual void showUpdateFound(const UpdateItem& item, bool userInitiated, std::function<void(UpdateChoice)> reply) = 0;
  // A check the user started found nothing newer than the running build.
  virtual void showUpToDate() = 0;
  // An update downloaded and verified without asking is ready: install it
  // and relaunch now, or not. "later" ends the cycle with 4008.
  virtual void showReadyToInstall(const UpdateItem& item, std::function<void(UpdateChoice)> reply) = 0;
  // A check the user started failed.
  virtual void showUpdaterError(const UpdaterError& error) = 0;
};

enum class UpdaterProperty { canCheckForUpdates, automaticallyChecksForUpdates, automaticallyDownloadsUpdates };

// Keeps an observer registered; destroying or cancelling it removes the
// observer. May outlive the updater.
class UpdaterObservation {
 public:
  UpdaterObservation() = default;
  explicit UpdaterObservation(std::function<void()> remove) : remove_(std::move(remove)) {}
  UpdaterObservation(UpdaterObservation&& other) noexcept;
  UpdaterObservation& operator=(UpdaterObservation&& other) noexcept;
  ~UpdaterObservation() { cancel(); }
  void cancel();

 private:
  std::function<void()> remove_;
};

// Thread-safe. One update cycle at a time: a check, then (with an update)
// the download, its verification, the installation and the relaunch. The
// delegate and the user driver must outlive the updater; destroy it on the
// callback executor's thread (a call still queued there is dropped, not
// waited for), and never from inside one of its own calls.
class Updater {
 public:
  // Reads the automatic settings and the last check from `defaults`.
  Updater(UpdaterConfiguration configuration, platform::sys::DefaultsStore& defaults, UpdaterDelegate& delegate,
          UpdateUserDriver& userDriver);
  // Stops a running transfer and waits for the updater's thread; a cycle in
  // progress ends without a report.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Checks the configuration (an https feed address with a host, a 32-byte
  // key, a valid running build number) and makes the cache folder; throws
  // UpdaterError with a description when one of them fails. Afterwards checks
  // can run, and automatic ones run once a day while they are on. Later
  // calls after a success do nothing.
  void start();

  // True while started and no cycle is in progress (a held installation
  // counts as in progress).
  bool canCheckForUpdates() const;
  // Starts a check the user asked for, with the user driver's dialogs; does
  // nothing unless `canCheckForUpdates()`.
  void checkForUpdates();

  // Kept in the defaults store. While automatic checks are on, a check runs
  // once a day (at start when the last one is a day old or never ran).
  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool on);
  // While on, an automatic check that finds an update downloads and verifies
  // it without asking, then offers to install it.
  bool automaticallyDownloadsUpdates() const;
  void setAutomaticallyDownloadsUpdates(bool on);

  bool sendsSystemProfile() const;
  void setSendsSystemProfile(bool on);

  // Calls `observer` with the property's value now and after every change,
  // through the callback executor. Each call reads the value as it is then,
  // so the last call always shows the current value.
  [[nodiscard]] UpdaterObservation observe(UpdaterProperty property, std::function<void(bool)> observer);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvex
