#include "talvex/ui/models/xdg_autostart_login_items.h"

#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/sys/ascii_text.h"
#include "platform/sys/bundle.h"
#include "platform/sys/directories.h"
#include "platform/sys/files.h"

namespace talvex {

namespace {

// An autostart entry is a few lines; anything far larger is not one of ours.
constexpr std::size_t kLargestEntry = 64 * 1024;

bool usableIdentifier(const std::optional<std::string>& identifier) {
  return identifier && !identifier->empty() && *identifier != "." && *identifier != ".." &&
         identifier->find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// The escapes every string value of a desktop entry takes.
std::string escapeValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapeValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (const char next = text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        // Not a string escape: left for the Exec quoting rules to read.
        out += '\\';
        out += next;
    }
  }
  return out;
}

// Desktop entries pad lines, keys and values with spaces and tabs only.
constexpr std::string_view kEntryPadding = " \t";

// The keys of the "Desktop Entry" group, or none when the text does not read
// as a desktop entry that starts with that group.
std::optional<std::map<std::string, std::string, std::less<>>> readEntry(std::string_view text) {
  std::map<std::string, std::string, std::less<>> keys;
  bool seenGroup = false;
  bool inMainGroup = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view content = platform::sys::trimAscii(line, kEntryPadding);
    if (content.empty() || content.front() == '#') continue;
    if (content.front() == '[') {
      if (content.back() != ']') return std::nullopt;
      const std::string_view group = content.substr(1, content.size() - 2);
      if (!seenGroup && group != "Desktop Entry") return std::nullopt;
      inMainGroup = group == "Desktop Entry";
      seenGroup = true;
      continue;
    }
    const auto equals = content.find('=');
    if (!seenGroup || equals == std::string_view::npos || equals == 0) return std::nullopt;
    if (!inMainGroup) continue;
    const std::string key(platform::sys::trimAscii(content.substr(0, equals), kEntryPadding));
    const std::string_view value = platform::sys::trimAscii(line.substr(line.find('=') + 1), kEntryPadding);
    if (!keys.emplace(key, unescapeValue(value)).second) return std::nullopt;
  }
  if (!seenGroup) return std::nullopt;
  return keys;
}

bool isReserved(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

}  // namespace

std::string desktopEntryExecValue(const std::filesystem::path& program) {
  const std::string text = program.string();
  bool quote = false;
  std::string argument;
  for (const char c : text) {
    if (isReserved(c)) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quote) argument = '"' + argument + '"';
  return escapeValue(argument);
}

std::optional<std::string> desktopEntryExecProgram(std::string_view value) {
  const std::string text = unescapeValue(value);
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) return std::nullopt;
  std::string program;
  const bool quoted = text[i] == '"';
  if (quoted) ++i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '"') return program.empty() ? std::nullopt : std::optional(program);
    if (!quoted && c == ' ') break;
    if (quoted && c == '\\' && i + 1 < text.size() &&
        std::string_view("\"`$\\").find(text[i + 1]) != std::string_view::npos) {
      program += text[++i];
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      program += text[++i];
    } else {
      program += c;
    }
  }
  if (quoted) return std::nullopt;  // no closing quote
  return program.empty() ? std::nullopt : std::optional(program);
}

XdgAutostartLoginItems::XdgAutostartLoginItems(std::filesystem::path autostartFolder,
                                               std::optional<std::string> identifier, std::string name,
                                               std::optional<std::filesystem::path> executable)
    : folder_(std::move(autostartFolder)),
      identifier_(std::move(identifier)),
      name_(std::move(name)),
      executable_(std::move(executable)) {}

XdgAutostartLoginItems::~XdgAutostartLoginItems() = default;  // the jthread joins

std::optional<std::filesystem::path> XdgAutostartLoginItems::entryPath() const {
  if (!usableIdentifier(identifier_)) return std::nullopt;
  return folder_ / (*identifier_ + ".desktop");
}

LoginItemStatus XdgAutostartLoginItems::status() {
  const auto path = entryPath();
  if (!executable_ || !path) return LoginItemStatus::notFound;
  std::string text;
  try {
    text = platform::sys::readFile(*path, kLargestEntry);
  } catch (const std::filesystem::filesystem_error&) {
    return LoginItemStatus::notRegistered;  // missing, unreadable or far too large
  }
  const auto keys = readEntry(text);
  if (!keys) return LoginItemStatus::notRegistered;
  if (const auto hidden = keys->find("Hidden"); hidden != keys->end() && hidden->second == "true") {
    return LoginItemStatus::notRegistered;
  }
  const auto exec = keys->find("Exec");
  if (exec == keys->end()) return LoginItemStatus::notRegistered;
  const auto program = desktopEntryExecProgram(exec->second);
  if (!program || !std::filesystem::path(*program).is_absolute()) return LoginItemStatus::notRegistered;
  std::error_code error;
  const auto resolvedProgram = std::filesystem::weakly_canonical(*program, error);
  if (error || resolvedProgram != *executable_) return LoginItemStatus::notRegistered;
  return LoginItemStatus::enabled;
}

void XdgAutostartLoginItems::registerItem() {
  const auto path = entryPath();
  if (!path) throw std::runtime_error("This app has no identifier to name its autostart entry.");
  if (!executable_) throw std::runtime_error("The location of this app could not be determined.");
  const std::string name = name_.empty() ? *identifier_ : name_;
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + escapeValue(name) +
                            "\nExec=" + desktopEntryExecValue(*executable_) + "\nX-GNOME-Autostart-enabled=true\n";
  try {
    std::filesystem::create_directories(folder_);
    platform::sys::writeFileAtomically(*path, entry);
  } catch (const std::filesystem::filesystem_error& error) {
    throw std::runtime_error("Cannot write " + path->string() + ": " + error.code().message());
  }
}

void XdgAutostartLoginItems::unregisterItem(Completion done) {
  const auto path = entryPath();
  if (worker_.joinable()) worker_.join();
  worker_ = std::jthread([path, done = std::move(done)] {
    std::exception_ptr failure;
    if (path) {
      std::error_code error;
      std::filesystem::remove(*path, error);
      if (error) {
        failure = std::make_exception_ptr(
            std::runtime_error("Cannot remove " + path->string() + ": " + error.message()));
      }
    }
    done(failure);
  });
}

std::shared_ptr<LaunchAtLoginController> makeLaunchAtLoginController(MainExecutor& executor) {
  platform::sys::Bundle bundle;
  try {
    bundle = platform::sys::Bundle::main();
  } catch (const std::exception&) {
    // A broken bundle override names no entry; the section still shows.
  }
  const auto executable = platform::sys::runningExecutable();
  auto reason = launchAtLoginUnavailableReason(
      bundle, executable, launchAtLoginInstallFolders(platform::sys::homeDirectory()));
  auto service = std::make_shared<XdgAutostartLoginItems>(
      platform::sys::configHome() / "autostart", bundle.identifier(),
      bundle.infoString("CFBundleName").value_or(""), executable);
  return LaunchAtLoginController::make(executor, std::move(service), std::move(reason));
}

}  // namespace talvex
