#include "platform/desktop/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/sys/descriptor.h"

namespace platform::desktop {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kRunCommand = 0;
// The header: the magic, then the payload's length and the message type,
// in the host's byte order.
constexpr std::size_t kHeaderSize = sizeof(kMagic) + 2 * sizeof(std::uint32_t);
// A command's reply is a few bytes per command; anything longer is not one.
constexpr std::uint32_t kMaximumReply = 1 << 16;

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int got = ::poll(&entry, 1, static_cast<int>(left));
    if (got > 0) return true;
    if (got == 0 || errno != EINTR) return false;
  }
}

// A listener whose queue of connections still to be accepted is full (sway
// busy or stuck) makes connect() wait for room, which poll() cannot report
// on a Unix socket; the send time-out, which connect() honours there, ends
// that wait at the deadline.
bool connectBy(int fd, const sockaddr_un& address, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(left / 1000000);
    wait.tv_usec = static_cast<suseconds_t>(left % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)) != 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!ready(fd, POLLOUT, deadline)) return false;
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool receiveAll(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!ready(fd, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') result.push_back('\\');
    result.push_back(c);
  }
  result.push_back('"');
  return result;
}

}  // namespace

std::optional<std::string> runSwayCommand(std::string_view command, std::chrono::milliseconds limit) {
  const char* path = std::getenv("SWAYSOCK");
  if (path == nullptr || *path == '\0') return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(address.sun_path)) return std::nullopt;
  std::strcpy(address.sun_path, path);
  if (command.size() > kMaximumReply) return std::nullopt;

  const Clock::time_point deadline = Clock::now() + limit;
  const platform::sys::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  if (!connectBy(socket.get(), address, deadline)) return std::nullopt;

  std::string message(kMagic, sizeof(kMagic));
  const auto length = static_cast<std::uint32_t>(command.size());
  message.append(reinterpret_cast<const char*>(&length), sizeof(length));
  message.append(reinterpret_cast<const char*>(&kRunCommand), sizeof(kRunCommand));
  message.append(command);
  if (!sendAll(socket.get(), message.data(), message.size(), deadline)) return std::nullopt;

  char header[kHeaderSize];
  if (!receiveAll(socket.get(), header, sizeof(header), deadline)) return std::nullopt;
  if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0) return std::nullopt;
  std::uint32_t replyLength = 0;
  std::uint32_t replyType = 0;
  std::memcpy(&replyLength, header + sizeof(kMagic), sizeof(replyLength));
  std::memcpy(&replyType, header + sizeof(kMagic) + sizeof(replyLength), sizeof(replyType));
  if (replyType != kRunCommand || replyLength > kMaximumReply) return std::nullopt;
  std::string reply(replyLength, '\0');
  if (!receiveAll(socket.get(), reply.data(), reply.size(), deadline)) return std::nullopt;
  return reply;
}

bool keepFromFocusOnSway(pid_t pid, std::string_view titlePattern) {
  const std::optional<std::string> reply = runSwayCommand(
      "no_focus [pid=" + std::to_string(pid) + " title=" + quoted(titlePattern) + "]");
  if (!reply) return false;
  // The reply comes from outside the process: anything but an array of
  // results that each say "success": true is a rule not applied.
  const nlohmann::json results = nlohmann::json::parse(*reply, nullptr, false);
  if (!results.is_array() || results.empty()) return false;
  for (const nlohmann::json& result : results) {
    if (!result.is_object()) return false;
    const auto success = result.find("success");
    if (success == result.end() || !success->is_boolean() || !success->get<bool>()) return false;
  }
  return true;
}

}  // namespace platform::desktop
