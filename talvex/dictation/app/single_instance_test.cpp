#include "talvex/dictation/app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <QCoreApplication>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/descriptor.h"
#include "platform/sys/system_stats.h"
#include "test_support/base/temporary_directory.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using platform::sys::Descriptor;

// The running copy answers on this thread: its events are handled here
// until `done` holds; false after `limit`.
bool handleEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int connectedTo(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that sends a line without end is dropped while the running copy
// holds little of it, and a client that connects and says nothing holds no
// one up: a later start's request is answered all the same.
TEST(SingleInstance, AnEndlessRequestLineIsDroppedAndOtherClientsAreServed) {
  const test_support::TemporaryDirectory folder;
  const std::unique_ptr<SingleInstance> instance = SingleInstance::acquire(folder.path(), "talvex-test");
  ASSERT_TRUE(instance);
  std::vector<InstanceRequest> handled;
  ASSERT_TRUE(instance->listen([&](InstanceRequest request, const SingleInstance::Reply& reply) {
    handled.push_back(request);
    reply({.done = true, .message = "Dictation started."});
  }));

  const Descriptor silent(connectedTo(instance->socketFile()));
  ASSERT_TRUE(silent.open());
  const Descriptor endless(connectedTo(instance->socketFile()));
  ASSERT_TRUE(endless.open());
  const timeval patience{.tv_sec = 10, .tv_usec = 0};  // a copy that stops reading fails the test, not hangs it
  ASSERT_EQ(::setsockopt(endless.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience)), 0);
  // What the system holds in transit for the client, beyond what the copy took.
  int inTransit = 0;
  socklen_t size = sizeof(inTransit);
  ASSERT_EQ(::getsockopt(endless.get(), SOL_SOCKET, SO_SNDBUF, &inTransit, &size), 0);

  const std::uint64_t residentBefore = platform::sys::currentResidentMemoryBytes().value_or(0);
  constexpr std::size_t kEnough = 64 << 20;
  std::size_t sent = 0;
  std::future<int> writing = std::async(std::launch::async, [&] {
    const std::string chunk(64 << 10, 'x');
    while (sent < kEnough) {
      const ssize_t written = ::send(endless.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (written < 0) return errno;
      sent += static_cast<std::size_t>(written);
    }
    return 0;
  });
  ASSERT_TRUE(handleEventsUntil([&] { return writing.wait_for(0s) == std::future_status::ready; }, 60s));
  const std::uint64_t residentAfter = platform::sys::currentResidentMemoryBytes().value_or(0);
  const int failure = writing.get();
  std::printf("the endless line's client was dropped after %zu bytes\n", sent);
  EXPECT_TRUE(failure == EPIPE || failure == ECONNRESET)
      << "still connected after " << sent << " bytes: " << std::strerror(failure);
  EXPECT_LT(sent, static_cast<std::size_t>(inTransit) + (1 << 20));
  EXPECT_LT(residentAfter, residentBefore + (16 << 20));
  EXPECT_TRUE(handled.empty());

  std::future<std::optional<InstanceAnswer>> answer = std::async(std::launch::async, [&] {
    return SingleInstance::askRunningCopy(folder.path(), "talvex-test", InstanceRequest::toggleDictation, 5s);
  });
  ASSERT_TRUE(handleEventsUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 30s));
  EXPECT_EQ(answer.get(), (InstanceAnswer{.done = true, .message = "Dictation started."}));
  EXPECT_EQ(handled, std::vector<InstanceRequest>{InstanceRequest::toggleDictation});
}

}  // namespace
}  // namespace talvex
