#include "platform/sys/defaults_store.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/sys/bundle.h"
#include "platform/sys/directories.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace platform::sys {
namespace {

namespace fs = std::filesystem;

void warn(const std::string& message) { std::fprintf(stderr, "[WARN] [platform.defaults] %s\n", message.c_str()); }

// The first free "<stem>.unreadable.json", "<stem>.unreadable-2.json", ...
fs::path asideName(const fs::path& file) {
  const std::string stem = file.stem().string();
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? ".unreadable.json" : ".unreadable-" + std::to_string(n) + ".json";
    fs::path candidate = file.parent_path() / (stem + suffix);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
  }
}

}  // namespace

struct DefaultsStore::Impl {
  fs::path file;
  mutable std::mutex mutex;
  nlohmann::json values = nlohmann::json::object();
  // False while the file on disk holds settings this store could not read
  // (an I/O error, or an invalid file that could not be moved aside):
  // writing would destroy them.
  bool persist = true;

  void load() {
    std::string bytes;
    try {
      bytes = readFile(file);
    } catch (const fs::filesystem_error& error) {
      if (error.code() == std::errc::no_such_file_or_directory) return;
      // A permission or device error says nothing about the content: the
      // file stays as it is, and this run neither reads nor replaces it.
      persist = false;
      warn("defaults " + file.string() + " cannot be read (" + error.code().message() +
           "); using defaults for this run, changes will not be saved");
      return;
    }
    try {
      auto parsed = parseJson(bytes);
      if (!parsed.is_object()) throw std::runtime_error("the file does not hold a JSON object");
      values = std::move(parsed);
    } catch (const std::exception& error) {
      setAside(error.what());
    }
  }

  void setAside(const std::string& reason) {
    const fs::path aside = asideName(file);
    std::error_code error;
    fs::rename(file, aside, error);
    if (error) {
      persist = false;
      warn("unreadable defaults " + file.string() + " (" + reason + ") could not be moved aside (" +
           error.message() + "); changes will not be saved");
    } else {
      warn("unreadable defaults " + file.string() + " (" + reason + ") moved to " + aside.string() +
           "; starting empty");
    }
  }

  // Called with the mutex held.
  bool save() {
    if (!persist) return false;
    try {
      if (file.has_parent_path()) fs::create_directories(file.parent_path());
      writeFileAtomically(file,
                          dumpJson(values, 2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
      return true;
    } catch (const std::exception& error) {
      warn(std::string("cannot save defaults: ") + error.what());
      return false;
    }
  }

  bool set(std::string_view key, nlohmann::json value) {
    std::lock_guard lock(mutex);
    const std::string name(key);
    const auto found = values.find(name);
    if (found != values.end() && *found == value) return persist;
    values[name] = std::move(value);
    return save();
  }
};

DefaultsStore::DefaultsStore(fs::path file) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->load();
}

DefaultsStore::~DefaultsStore() = default;

fs::path DefaultsStore::fileFor(std::string_view applicationIdentifier) {
  if (applicationIdentifier.empty() || applicationIdentifier == "." || applicationIdentifier == ".." ||
      applicationIdentifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    throw std::invalid_argument("not an application identifier: \"" + std::string(applicationIdentifier) + "\"");
  }
  return configHome() / std::string(applicationIdentifier) / "defaults.json";
}

DefaultsStore& DefaultsStore::standard() {
  static DefaultsStore store(fileFor(Bundle::main().identifier().value_or("talvex")));
  return store;
}

const fs::path& DefaultsStore::file() const { return impl_->file; }

std::optional<DefaultsValue> DefaultsStore::object(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->values.find(std::string(key));
  if (found == impl_->values.end()) return std::nullopt;
  if (found->is_boolean()) return DefaultsValue(found->get<bool>());
  if (found->is_number()) return DefaultsValue(found->get<double>());
  if (found->is_string()) return DefaultsValue(found->get<std::string>());
  return DefaultsValue(DefaultsOtherValue{});
}

std::optional<std::string> DefaultsStore::string(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->values.find(std::string(key));
  if (found == impl_->values.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> DefaultsStore::boolean(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->values.find(std::string(key));
  if (found == impl_->values.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

bool DefaultsStore::setBool(std::string_view key, bool value) { return impl_->set(key, value); }

bool DefaultsStore::setString(std::string_view key, std::string_view value) {
  return impl_->set(key, std::string(value));
}

bool DefaultsStore::remove(std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->values.erase(std::string(key)) == 0) return impl_->persist;
  return impl_->save();
}

}  // namespace platform::sys
