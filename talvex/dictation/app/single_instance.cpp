#include "talvex/dictation/app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/sys/directories.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

// One line each way: the request, then its answer once it is done: the
// word for what was done, or "unchanged" when nothing was, then a space and
// the message for the user. A copy of an earlier version answers the word
// alone.
struct Line {
  InstanceRequest request;
  const char* asked;
  const char* answered;
};
constexpr Line kLines[] = {
    {InstanceRequest::show, "show\n", "shown"},
    {InstanceRequest::toggleDictation, "toggle-dictation\n", "toggled"},
    {InstanceRequest::toggleTranslation, "toggle-translation\n", "toggled"},
};
constexpr const char* kUnchanged = "unchanged";

QByteArray answerLine(const Line& line, const InstanceAnswer& answer) {
  QByteArray text(answer.done ? line.answered : kUnchanged);
  if (!answer.message.empty()) {
    QByteArray message = QByteArray::fromStdString(answer.message);
    // One line: a line break would end the answer early.
    message.replace('\n', ' ').replace('\r', ' ');
    text += ' ' + message;
  }
  return text + '\n';
}

std::optional<InstanceAnswer> readAnswer(const Line& line, QByteArray text) {
  if (!text.endsWith('\n')) return std::nullopt;
  text.chop(1);
  const qsizetype space = text.indexOf(' ');
  const QByteArray word = space < 0 ? text : text.left(space);
  const std::string message = space < 0 ? std::string() : text.mid(space + 1).toStdString();
  if (word == line.answered) return InstanceAnswer{.done = true, .message = message};
  if (word == kUnchanged) return InstanceAnswer{.done = false, .message = message};
  return std::nullopt;
}

const Line& lineOf(InstanceRequest request) {
  for (const Line& line : kLines) {
    if (line.request == request) return line;
  }
  return kLines[0];
}
// A request is a word or two; a line that has not ended within this many
// bytes is none, and its client is dropped before the running copy holds
// more of it.
constexpr qint64 kMaximumRequestLine = 4096;

constexpr auto kAnswerTimeLimit = std::chrono::milliseconds(2000);
// A toggle is answered once it ran, after the running copy's history loaded.
constexpr auto kToggleAnswerTimeLimit = std::chrono::milliseconds(20000);

QString socketName(const fs::path& file) { return QString::fromStdString(file.string()); }

}  // namespace

fs::path SingleInstance::defaultFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    std::error_code error;
    if (fs::is_directory(runtime, error)) return runtime;
  }
  return platform::sys::dataHome() / "TalvexDictation";
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const fs::path lockFile = folder / (name + ".lock");
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + lockFile.string());
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) return nullptr;
    throw std::system_error(error, std::generic_category(), "Cannot lock " + lockFile.string());
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(fd, lockFile, folder / (name + ".socket")));
}

SingleInstance::SingleInstance(int fd, fs::path lockFile, fs::path socketFile)
    : fd_(fd), lockFile_(std::move(lockFile)), socketFile_(std::move(socketFile)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
  // The lock goes with the descriptor; the file stays for the next start.
  ::close(fd_);
}

bool SingleInstance::listen(std::function<void(InstanceRequest, Reply)> handle) {
  if (!server_) server_ = new QLocalServer(this);
  // Only the lock's holder listens, so a socket file left here is stale.
  QLocalServer::removeServer(socketName(socketFile_));
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketName(socketFile_))) {
    std::fprintf(stderr, "[WARN] [talvex.instance] cannot listen on %s: %s\n", socketFile_.c_str(),
                 server_->errorString().toLocal8Bit().constData());
    return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this, handle = std::move(handle)] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      peer->setReadBufferSize(kMaximumRequestLine);
      connect(peer, &QLocalSocket::readyRead, peer, [peer, handle] {
        if (!peer->canReadLine()) {
          if (peer->bytesAvailable() >= kMaximumRequestLine) {
            peer->abort();
            peer->deleteLater();
          }
          return;
        }
        const QByteArray asked = peer->readLine();
        const auto line = std::find_if(std::begin(kLines), std::end(kLines),
                                       [&](const Line& known) { return asked == known.asked; });
        if (line == std::end(kLines)) {
          peer->disconnectFromServer();
          return;
        }
        // The peer may have gone by the time the request is done.
        handle(line->request, [peer = QPointer<QLocalSocket>(peer), line](const InstanceAnswer& answer) {
          if (!peer) return;
          peer->write(answerLine(*line, answer));
          peer->flush();
          peer->disconnectFromServer();
        });
      });
    }
  });
  return true;
}

std::optional<InstanceAnswer> SingleInstance::askRunningCopy(const fs::path& folder, const std::string& name,
                                                             InstanceRequest request,
                                                             std::chrono::milliseconds patience) {
  const Line& line = lineOf(request);
  const QString server = socketName(folder / (name + ".socket"));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    QLocalSocket socket;
    socket.connectToServer(server);
    if (socket.waitForConnected(static_cast<int>(kAnswerTimeLimit.count()))) {
      socket.write(line.asked);
      socket.flush();
      const auto answerLimit = request == InstanceRequest::show ? kAnswerTimeLimit : kToggleAnswerTimeLimit;
      const auto answerDeadline = std::chrono::steady_clock::now() + answerLimit;
      while (!socket.canReadLine()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answerDeadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0 || !socket.waitForReadyRead(static_cast<int>(left.count()))) break;
      }
      if (!socket.canReadLine()) return std::nullopt;
      return readAnswer(line, socket.readLine());
    }
    // The running copy may not listen yet.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace talvex
