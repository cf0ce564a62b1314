#include "talvex/ui/models/xdg_autostart_login_items.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sys/files.h"
#include "talvex/core/manual_main_executor.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/desktop/child_process.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class XdgAutostartTest : public ::testing::Test {
 protected:
  XdgAutostartTest() : base(fs::canonical(root.path())), executable(base / "My Apps/talvex") {
    test_support::writeTextFile(executable, "");
  }

  std::shared_ptr<XdgAutostartLoginItems> service(const fs::path& program) {
    return std::make_shared<XdgAutostartLoginItems>(autostart, "app.talvex.Talvex", "Talvex", program);
  }
  std::shared_ptr<XdgAutostartLoginItems> service() { return service(executable); }

  // Runs main-executor work until the controller's request has finished,
  // also work that a worker thread posts meanwhile.
  void settle(const LaunchAtLoginController& controller) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    executor.runUntilIdle();
    while (controller.isUpdating().get() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
      executor.runUntilIdle();
    }
    ASSERT_FALSE(controller.isUpdating().get());
  }

  fs::path entry() const { return autostart / "app.talvex.Talvex.desktop"; }

  test_support::TemporaryDirectory root;
  fs::path base;
  fs::path autostart = base / "config/autostart";
  fs::path executable;
  ManualMainExecutor executor;
};

TEST_F(XdgAutostartTest, RegisterWritesAValidEntryAndUnregisterRemovesIt) {
  const auto controller = LaunchAtLoginController::make(executor, service(), std::nullopt);
  EXPECT_EQ(controller->status().get(), LoginItemStatus::notRegistered);

  controller->setEnabled(true);
  settle(*controller);
  EXPECT_EQ(controller->status().get(), LoginItemStatus::enabled);
  EXPECT_EQ(controller->errorMessage().get(), std::nullopt);
  const std::string text = platform::sys::readFile(entry());
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Talvex\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=\"" + executable.string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos) << text;
  const auto validated = test_support::desktop::runProgram({"desktop-file-validate", entry().string()});
  EXPECT_EQ(validated.status, 0) << validated.output << validated.errors;
  EXPECT_EQ(validated.output, "");

  controller->setEnabled(false);
  settle(*controller);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(controller->status().get(), LoginItemStatus::notRegistered);
}

TEST_F(XdgAutostartTest, ExecReadsBackWhateverThePathHolds) {
  for (const std::string name : {"plain", "two  spaces", "quote\"back\\slash", "dollar$tick`", "100%", "new\nline",
                                 "tab\there", "'single'", "#hash;semi"}) {
    const fs::path program = base / name / "talvex";
    const std::string value = desktopEntryExecValue(program);
    EXPECT_EQ(value.find('\n'), std::string::npos) << name;
    EXPECT_EQ(desktopEntryExecProgram(value), program.string()) << name << " as " << value;
  }
  // Arguments after the program, a program without quotes, and values that do not read.
  EXPECT_EQ(desktopEntryExecProgram("/opt/x --hidden %u"), "/opt/x");
  EXPECT_EQ(desktopEntryExecProgram("\"/opt/a b\" --x"), "/opt/a b");
  EXPECT_EQ(desktopEntryExecProgram("\"/opt/unterminated"), std::nullopt);
  EXPECT_EQ(desktopEntryExecProgram("   "), std::nullopt);
  EXPECT_EQ(desktopEntryExecProgram("\"\""), std::nullopt);
}

TEST_F(XdgAutostartTest, StatusReadsTheEntryAsItIsNow) {
  const auto items = service();
  EXPECT_EQ(items->status(), LoginItemStatus::notRegistered);  // no folder, no entry
  const std::string exec = "Exec=" + desktopEntryExecValue(executable) + "\n";
  const struct {
    std::string text;
    LoginItemStatus status;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nName=T\n" + exec, LoginItemStatus::enabled},
      {"# made by hand\n\n[Desktop Entry]\r\nName=T\r\n" + exec + "[Desktop Action x]\nExec=/other\n",
       LoginItemStatus::enabled},
      {"[Desktop Entry]\n" + exec + "Hidden=true\n", LoginItemStatus::notRegistered},
      {"[Desktop Entry]\n" + exec + "Hidden=false\n", LoginItemStatus::enabled},
      {"[Desktop Entry]\nExec=\"" + (base / "Old Apps/talvex").string() + "\"\n", LoginItemStatus::notRegistered},
      {"[Desktop Entry]\nExec=talvex\n", LoginItemStatus::notRegistered},  // not this executable's path
      {"[Desktop Entry]\nName=T\n", LoginItemStatus::notRegistered},
      {"[Desktop Entry]\n" + exec + exec, LoginItemStatus::notRegistered},  // a key twice
      {exec + "[Desktop Entry]\n", LoginItemStatus::notRegistered},
      {"[Other]\n" + exec, LoginItemStatus::notRegistered},
      {"[Desktop Entry\n" + exec, LoginItemStatus::notRegistered},
      {"[Desktop Entry]\nnot a key\n" + exec, LoginItemStatus::notRegistered},
      {std::string("\0\xff\xfe", 3), LoginItemStatus::notRegistered},
      {"", LoginItemStatus::notRegistered},
  };
  for (const auto& test : cases) {
    test_support::writeTextFile(entry(), test.text);
    EXPECT_EQ(items->status(), test.status) << test.text;
  }
  test_support::writeTextFile(entry(), std::string(100 * 1024, '#'));
  EXPECT_EQ(items->status(), LoginItemStatus::notRegistered);
  fs::remove(entry());
  fs::create_directories(entry());  // a folder in the entry's place
  EXPECT_EQ(items->status(), LoginItemStatus::notRegistered);
}

TEST_F(XdgAutostartTest, NotFoundWithoutAnExecutableOrAUsableIdentifier) {
  EXPECT_EQ(XdgAutostartLoginItems(autostart, "app.talvex.Talvex", "Talvex", std::nullopt).status(),
            LoginItemStatus::notFound);
  for (const std::optional<std::string>& identifier :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("../x"),
        std::optional<std::string>("..")}) {
    XdgAutostartLoginItems items(autostart, identifier, "Talvex", executable);
    EXPECT_EQ(items.status(), LoginItemStatus::notFound);
    EXPECT_THROW(items.registerItem(), std::runtime_error);
  }
  EXPECT_FALSE(fs::exists(base / "config"));
}

TEST_F(XdgAutostartTest, RegisteringReplacesAnEntryThatDoesNotReadOrNamesAMovedCopy) {
  const auto controller = LaunchAtLoginController::make(executor, service(), std::nullopt);
  for (const std::string old : {"garbage\n", "[Desktop Entry]\nExec=/opt/old/talvex\n"}) {
    test_support::writeTextFile(entry(), old);
    controller->refreshStatus();
    EXPECT_FALSE(controller->isRegistered());
    controller->setEnabled(true);
    settle(*controller);
    EXPECT_EQ(controller->status().get(), LoginItemStatus::enabled);
    fs::remove(entry());
  }
}

TEST_F(XdgAutostartTest, EntryRemovedBehindTheAppsBackShowsAtTheNextRefresh) {
  const auto controller = LaunchAtLoginController::make(executor, service(), std::nullopt);
  controller->setEnabled(true);
  settle(*controller);
  ASSERT_TRUE(controller->isRegistered());
  fs::remove(entry());
  EXPECT_TRUE(controller->isRegistered());
  controller->refreshStatus();
  EXPECT_FALSE(controller->isRegistered());
}

TEST_F(XdgAutostartTest, AlreadyRegisteredMakesNoRequestAndShowsNoProgress) {
  service()->registerItem();  // registered by an earlier run
  const auto before = fs::last_write_time(entry());
  const auto controller = LaunchAtLoginController::make(executor, service(), std::nullopt);
  controller->setEnabled(true);
  EXPECT_FALSE(controller->isUpdating().get());
  EXPECT_EQ(executor.queuedCount(), 0u);
  EXPECT_EQ(fs::last_write_time(entry()), before);
}

TEST_F(XdgAutostartTest, UnwritableAutostartFolderReportsTheFailureAndTheTrueStatus) {
  test_support::writeTextFile(autostart, "a file where the folder should be");
  const auto controller = LaunchAtLoginController::make(executor, service(), std::nullopt);
  controller->setEnabled(true);
  settle(*controller);
  const auto message = controller->errorMessage().get();
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->starts_with("Could not change launch at login: Cannot write " + entry().string() + ": "))
      << *message;
  EXPECT_FALSE(controller->isRegistered());
}

TEST_F(XdgAutostartTest, SecondRequestWhileUpdatingIsIgnored) {
  const auto controller = LaunchAtLoginController::make(executor, service(), std::nullopt);
  controller->setEnabled(true);
  ASSERT_TRUE(controller->isUpdating().get());
  controller->setEnabled(false);
  controller->setEnabled(true);
  EXPECT_EQ(executor.queuedCount(), 1u);
  settle(*controller);
  EXPECT_TRUE(controller->isRegistered());
  EXPECT_TRUE(fs::exists(entry()));
}

}  // namespace
}  // namespace talvex
