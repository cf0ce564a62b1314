#include "test_support/desktop/headless_sway.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/base/text_file.h"
#include "test_support/desktop/unix_socket.h"

namespace test_support::desktop {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The compositor's sockets in its runtime folder, once they are there.
std::string socketIn(const fs::path& runtime, const std::string& prefix, const std::string& suffix) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(runtime, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix) && !name.ends_with(".lock")) return entry.path().string();
  }
  return {};
}

}  // namespace

HeadlessSway::HeadlessSway() {
  const fs::path runtime = folder_.path() / "run";
  const fs::path home = folder_.path() / "home";
  const fs::path config = folder_.path() / "config";
  fs::create_directories(runtime);
  fs::create_directories(home);
  std::ofstream(config) << "xwayland disable\noutput HEADLESS-1 resolution 1024x768\n";

  std::vector<std::string> command{"sway", "-c", config.string()};
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("the Wayland compositor (sway) cannot start: no user nobody");
    // The user passes through the folder to its own runtime folder and home.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(config,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    for (const fs::path& owned : {runtime, home}) {
      if (::chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        throw std::runtime_error("the Wayland compositor (sway) cannot start: cannot give " + owned.string() +
                                 " to nobody");
      }
    }
    command.insert(command.begin(), {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                     "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
  }
  fs::permissions(runtime, fs::perms::owner_all);

  const char* path = std::getenv("PATH");
  compositor_ = std::make_unique<ChildProcess>(
      command, folder_.path() / "sway.log", folder_.path() / "sway.log",
      std::vector<std::string>{"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + home.string(),
                               "XDG_RUNTIME_DIR=" + runtime.string(), "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                               "WLR_LIBINPUT_NO_DEVICES=1"});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    socket_ = socketIn(runtime, "wayland-", "");
    ipcSocket_ = socketIn(runtime, "sway-ipc.", ".sock");
    if (!socket_.empty() && !ipcSocket_.empty() && acceptsConnections(socket_)) break;
    if (!compositor_->running() || std::chrono::steady_clock::now() >= deadline) {
      compositor_->stop(SIGKILL);
      throw std::runtime_error("the Wayland compositor (sway) did not start:\n" + log());
    }
    std::this_thread::sleep_for(10ms);
  }

  display_ = std::make_unique<test_support::process::ScopedEnvironmentVariable>("WAYLAND_DISPLAY", socket_);
  ipc_ = std::make_unique<test_support::process::ScopedEnvironmentVariable>("SWAYSOCK", ipcSocket_);
  x11Display_ = std::make_unique<test_support::process::ScopedEnvironmentVariable>("DISPLAY", std::nullopt);
  sessionType_ = std::make_unique<test_support::process::ScopedEnvironmentVariable>("XDG_SESSION_TYPE", "wayland");

  // One day, longer than any test, as 24 pauses of an hour: wtype takes a
  // pause in milliseconds but waits it in microseconds counted in 32 bits,
  // so one pause of a day ended after some 500 seconds, and with it the
  // keyboard, which left every window without the focus in a long test.
  std::vector<std::string> keyboard{"wtype"};
  for (int hour = 0; hour < 24; ++hour) {
    keyboard.emplace_back("-s");
    keyboard.emplace_back("3600000");
  }
  keyboard_ = std::make_unique<ChildProcess>(keyboard, folder_.path() / "keyboard.log", folder_.path() / "keyboard.log");
  for (;;) {
    const ProgramResult seats = message({"-t", "get_inputs", "-r"});
    if (seats.status == 0 && seats.output.find("\"keyboard\"") != std::string::npos) break;
    if (!keyboard_->running() || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the Wayland compositor (sway) got no keyboard:\n" +
                               readTextFileOrEmpty(folder_.path() / "keyboard.log") + log());
    }
    std::this_thread::sleep_for(10ms);
  }
}

HeadlessSway::~HeadlessSway() {
  if (keyboard_) keyboard_->stop(SIGTERM);
  compositor_->stop(SIGTERM);
}

ProgramResult HeadlessSway::message(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{"swaymsg", "-s", ipcSocket_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProgram(command, 10s);
}

namespace {

// Every window (a node with a client's surface: one that names its shell)
// with a title under `node`, in tree order.
void windowsIn(const nlohmann::json& node, std::vector<const nlohmann::json*>& windows) {
  if (!node.is_object()) return;
  if (node.contains("shell") && node.value("name", nlohmann::json()).is_string()) windows.push_back(&node);
  for (const char* children : {"nodes", "floating_nodes"}) {
    if (!node.contains(children) || !node[children].is_array()) continue;
    for (const nlohmann::json& child : node[children]) windowsIn(child, windows);
  }
}

std::vector<const nlohmann::json*> windows(const nlohmann::json& tree) {
  std::vector<const nlohmann::json*> found;
  windowsIn(tree, found);
  return found;
}

}  // namespace

std::vector<std::string> HeadlessSway::windowTitles() const {
  const nlohmann::json tree = nlohmann::json::parse(message({"-t", "get_tree", "-r"}).output, nullptr, false);
  std::vector<std::string> titles;
  for (const nlohmann::json* window : windows(tree)) titles.push_back((*window)["name"].get<std::string>());
  return titles;
}

std::optional<std::string> HeadlessSway::focusedWindowTitle() const {
  const nlohmann::json tree = nlohmann::json::parse(message({"-t", "get_tree", "-r"}).output, nullptr, false);
  for (const nlohmann::json* window : windows(tree)) {
    if (window->value("focused", false)) return (*window)["name"].get<std::string>();
  }
  return std::nullopt;
}

std::optional<HeadlessSway::Area> HeadlessSway::windowArea(const std::string& title) const {
  const nlohmann::json tree = nlohmann::json::parse(message({"-t", "get_tree", "-r"}).output, nullptr, false);
  for (const nlohmann::json* window : windows(tree)) {
    if ((*window)["name"] != title) continue;
    const nlohmann::json& outer = window->value("rect", nlohmann::json::object());
    const nlohmann::json& inner = window->value("window_rect", nlohmann::json::object());
    return Area{outer.value("x", 0) + inner.value("x", 0), outer.value("y", 0) + inner.value("y", 0),
                inner.value("width", 0), inner.value("height", 0)};
  }
  return std::nullopt;
}

void HeadlessSway::screenshot(const Area& area, const std::filesystem::path& file) const {
  const std::string region = std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                             std::to_string(area.width) + "x" + std::to_string(area.height);
  const ProgramResult shot = runProgram({"grim", "-t", "ppm", "-g", region, file.string()}, 10s);
  if (shot.status != 0) {
    throw std::runtime_error("grim could not take a screenshot of " + region + " (status " +
                             std::to_string(shot.status) + "): " + shot.errors);
  }
}

std::string HeadlessSway::log() const { return readTextFileOrEmpty(folder_.path() / "sway.log"); }

}  // namespace test_support::desktop
