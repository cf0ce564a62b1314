#include "platform/desktop/sway_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/descriptor.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/process/process_helpers.h"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;
using platform::sys::Descriptor;

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A listening socket in place of sway's, named in SWAYSOCK while it lives.
struct StandInSocket {
  test_support::TemporaryDirectory folder;
  std::filesystem::path path = folder / "sway-ipc.sock";
  Descriptor listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  test_support::process::ScopedEnvironmentVariable swaysock{"SWAYSOCK", path.string()};

  explicit StandInSocket(int backlog = 4) {
    const sockaddr_un address = addressOf(path);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), backlog) != 0)
      ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
  }
};

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A reply as sway frames it: the magic, the payload's length and the
// message type in the host's byte order, then the payload.
std::string framed(std::string_view payload, std::uint32_t type = 0, const char* magic = "i3-ipc") {
  std::string reply(magic, 6);
  const auto length = static_cast<std::uint32_t>(payload.size());
  reply.append(reinterpret_cast<const char*>(&length), sizeof(length));
  reply.append(reinterpret_cast<const char*>(&type), sizeof(type));
  reply.append(payload);
  return reply;
}

// Whatever the compositor's socket answers, a reply that is not an array of
// results each saying "success": true leaves the rule not applied, and
// nothing is thrown out to the caller.
TEST(SwayIpc, ARuleIsAppliedOnlyOnAReplyOfTheExpectedShape) {
  struct Case {
    std::string reply;
    bool applied;
  };
  const Case cases[] = {
      {framed(R"([{"success":true}])"), true},
      {framed(R"([{"success":true},{"success":true}])"), true},
      {framed(R"([{"success":"true"}])"), false},
      {framed(R"([{"success":1}])"), false},
      {framed(R"([{"success":null}])"), false},
      {framed(R"([{"success":[true]}])"), false},
      {framed(R"([{"success":true},{"success":false,"error":"no"}])"), false},
      {framed(R"([{"error":"no"}])"), false},
      {framed(R"([true])"), false},
      {framed(R"([])"), false},
      {framed(R"({"success":true})"), false},
      {framed(R"("success")"), false},
      {framed(R"([{"success":true})"), false},
      {framed("\xFF\xFE not json"), false},
      {framed(R"([{"success":true}])", 7), false},
      {framed(R"([{"success":true}])", 0, "i4-ipc"), false},
      {framed(R"([{"success":true}])").substr(0, 20), false},
      {framed("").substr(0, 8), false},
  };
  for (const Case& c : cases) {
    StandInSocket sway;
    std::string request;
    std::jthread server([&] {
      const Descriptor peer(::accept(sway.listener.get(), nullptr, nullptr));
      char header[14];
      std::uint32_t length = 0;
      if (!readAll(peer.get(), header, sizeof(header))) return;
      std::memcpy(&length, header + 6, sizeof(length));
      request.resize(length);
      if (!readAll(peer.get(), request.data(), length)) return;
      (void)::send(peer.get(), c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
    });
    bool applied = !c.applied;
    EXPECT_NO_THROW(applied = keepFromFocusOnSway(4321, "Talvex .*")) << testing::PrintToString(c.reply);
    EXPECT_EQ(applied, c.applied) << testing::PrintToString(c.reply);
    server.join();
    EXPECT_EQ(request, R"(no_focus [pid=4321 title="Talvex .*"])");
  }
}

// A compositor that accepts no connection leaves the connection waiting in
// a full queue; the command is given up within its limit all the same.
TEST(SwayIpc, ACompositorThatAcceptsNothingIsGivenUpWithinTheLimit) {
  auto sway = std::make_unique<StandInSocket>(0);
  std::vector<std::unique_ptr<Descriptor>> waiting;  // fill the listener's queue
  const sockaddr_un address = addressOf(sway->path);
  for (;;) {
    auto client = std::make_unique<Descriptor>(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(client->get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) break;
    waiting.push_back(std::move(client));
    ASSERT_LT(waiting.size(), 64u);
  }

  const auto started = std::chrono::steady_clock::now();
  std::future<std::optional<std::string>> reply =
      std::async(std::launch::async, [] { return runSwayCommand("nop", 300ms); });
  const bool ended = reply.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the command still waits for the connection";
  if (!ended) sway->listener.close();  // ends the wait, so that the test can end
  EXPECT_EQ(reply.get(), std::nullopt);
  if (ended) {
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

}  // namespace
}  // namespace platform::desktop
