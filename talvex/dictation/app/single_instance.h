#pragma once

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

// One running copy of the application per user session. The first copy
// holds a lock (flock) on a file in the session's runtime folder and listens
// on a local socket beside it; a later start finds the lock taken, asks the
// running copy to show its window and ends.
namespace talvex {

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

  // Asks the copy that holds the lock to show its window; true once it
  // answered. A copy still starting is given up to `patience` to listen.
  static bool askRunningCopyToShow(const std::filesystem::path& folder, const std::string& name,
                                   std::chrono::milliseconds patience = std::chrono::seconds(5));

  ~SingleInstance() override;

  // Answers the requests of later starts; `show` runs on this thread for
  // each. False (logged) when the socket cannot be made.
  bool listen(std::function<void()> show);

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
