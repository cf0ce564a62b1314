#pragma once

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;

// One running copy of the application per user session. The first copy
// holds a lock (flock) on a file in the session's runtime folder and listens
// on a local socket beside it; a later start finds the lock taken, sends the
// running copy its request (show the window, or toggle a dictation as the
// command line asked) and ends.
namespace talvex {

// What a later start asks of the running copy.
enum class InstanceRequest { show, toggleDictation, toggleTranslation };

// What the running copy did with a request, for the later start to print.
struct InstanceAnswer {
  // False when nothing was started or stopped.
  bool done = true;
  std::string message{};

  bool operator==(const InstanceAnswer&) const = default;
};

class SingleInstance final : public QObject {
 public:
  // $XDG_RUNTIME_DIR when it names a folder, else the application's folder
  // in the data folder ("TalvexDictation").
  static std::filesystem::path defaultFolder();

  // Takes the lock "<name>.lock" in `folder` (made when missing); null when
  // another process holds it. Throws std::system_error when the lock file
  // cannot be opened or locked for another reason. The lock is not inherited
  // by programs this process starts, and an exec releases it.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& folder, const std::string& name);

  // Sends `request` to the copy that holds the lock and returns its answer;
  // none when it gave none. A copy still starting is given up to `patience`
  // to listen, and a toggle's answer may wait for the copy's history to
  // load.
  static std::optional<InstanceAnswer> askRunningCopy(const std::filesystem::path& folder, const std::string& name,
                                                      InstanceRequest request,
                                                      std::chrono::milliseconds patience = std::chrono::seconds(5));

  ~SingleInstance() override;

  // Answers the requests of later starts; `handle` runs on this thread for
  // each, and the request is answered once it calls its reply (on this
  // thread, at once or later). False (logged) when the socket cannot be made.
  using Reply = std::function<void(const InstanceAnswer&)>;
  bool listen(std::function<void(InstanceRequest, Reply)> handle);

  const std::filesystem::path& lockFile() const { return lockFile_; }
  const std::filesystem::path& socketFile() const { return socketFile_; }

 private:
  SingleInstance(int fd, std::filesystem::path lockFile, std::filesystem::path socketFile);

  int fd_;
  std::filesystem::path lockFile_;
  std::filesystem::path socketFile_;
  QLocalServer* server_ = nullptr;
};

}  // namespace talvex
