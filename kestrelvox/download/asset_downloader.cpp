#include "kestrelvox/download/asset_downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/files.h"

namespace kestrelvox {
namespace fs = std::filesystem;
using platform::net::HttpRequest;
using platform::net::HttpResponse;

namespace {

using platform::sys::fileError;
using platform::sys::uniqueSiblingPath;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// A transfer that ends because the caller stopped it reports the engine's
// cancellation, not the transport's.
[[noreturn]] void rethrowTransferFailure(const std::stop_token& token) {
  if (token.stop_requested()) throw CancellationError();
  throw;
}

platform::net::DataResponse fetchBody(const HttpRequest& request, const platform::net::SessionConfiguration& session,
                                      const std::stop_token& token) {
  try {
    return platform::net::fetchData(request, session, token);
  } catch (const platform::net::NetError&) {
    rethrowTransferFailure(token);
  }
}

// Puts `source` (a file in the destination's folder) at `destination`, and
// flushes the folder so the new entry survives a crash.
void replaceWith(const fs::path& source, const fs::path& destination) {
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  std::error_code error;
  fs::rename(source, destination, error);
  if (!error) {
    platform::sys::syncDirectory(folder);
    return;
  }
  if (!fs::is_directory(fs::symlink_status(destination))) {
    throw fs::filesystem_error("cannot move into place", source, destination, error);
  }
  // A folder cannot be renamed over: set it aside, move the new item in, and
  // only then delete the old one.
  const fs::path aside = uniqueSiblingPath(destination, "old");
  fs::rename(destination, aside);
  fs::rename(source, destination, error);
  if (error) {
    std::error_code ignored;
    fs::rename(aside, destination, ignored);
    throw fs::filesystem_error("cannot move into place", source, destination, error);
  }
  platform::sys::syncDirectory(folder);
  fs::remove_all(aside, error);
}

}  // namespace

AssetDownloader::Error::Error(std::string description, int statusCode)
    : std::runtime_error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                         description),
      description_(std::move(description)),
      statusCode_(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, int statusCode) {
  return Error(std::move(description), statusCode);
}

const AssetDownloader::DataWriter& AssetDownloader::defaultDataWriter() {
  static const DataWriter writer = [](const std::string& bytes, const fs::path& destination) {
    const fs::path temporary = platform::sys::writeSiblingFile(destination, bytes, "tmp");
    try {
      replaceWith(temporary, destination);
    } catch (...) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw;
    }
  };
  return writer;
}

const AssetDownloader::FileMover& AssetDownloader::defaultFileMover() {
  static const FileMover mover = [](const fs::path& temporary, const fs::path& destination) {
    std::error_code error;
    fs::rename(temporary, destination, error);
    if (!error) return;
    if (error != std::errc::cross_device_link) {
      replaceWith(temporary, destination);
      return;
    }
    // Another file system: copy beside the destination first so the
    // replacement itself is still one rename.
    const fs::path copy = uniqueSiblingPath(destination, "tmp");
    try {
      fs::copy_file(temporary, copy);
      replaceWith(copy, destination);
    } catch (...) {
      std::error_code ignored;
      fs::remove(copy, ignored);
      throw;
    }
    fs::remove(temporary, error);
  };
  return mover;
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const platform::net::SessionConfiguration& session,
                                 const AppLogger& logger, std::stop_token token) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code error;
  if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination, error))) return destination;
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  logger.info("Downloading " + descriptor.description + "\u2026");

  HttpRequest request;
  request.url = descriptor.remoteURL;
  const auto& mode = descriptor.transferMode;
  if (mode.kind == TransferMode::Kind::data) {
    auto result = fetchBody(request, session, token);
    if (!isSuccess(result.response.statusCode)) {
      throw Error::invalidResponse(descriptor.description, result.response.statusCode);
    }
    (mode.writer ? mode.writer : defaultDataWriter())(result.body, destination);
  } else {
    // Received beside the destination, so putting it in place is a rename.
    const fs::path temporary = uniqueSiblingPath(destination, "download");
    struct Cleanup {
      const fs::path& file;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove(file, ignored);
      }
    } cleanup{temporary};

    std::mutex mutex;
    int fd = -1;
    std::exception_ptr writeError;
    platform::net::HttpTransfer transfer(request, session);
    platform::net::HttpTransfer::Handlers handlers;
    handlers.onResponse = [&](const HttpResponse& response) {
      if (!isSuccess(response.statusCode)) return false;
      std::lock_guard lock(mutex);
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) writeError = std::make_exception_ptr(fileError("cannot create", temporary));
      return fd >= 0;
    };
    handlers.onData = [&](std::string_view chunk) {
      std::lock_guard lock(mutex);
      try {
        platform::sys::writeAll(fd, chunk, temporary);
        return true;
      } catch (...) {
        writeError = std::current_exception();
        return false;
      }
    };
    HttpResponse response;
    try {
      response = transfer.run(handlers, token);
    } catch (const platform::net::NetError&) {
      if (fd >= 0) ::close(fd);
      rethrowTransferFailure(token);
    } catch (...) {
      if (fd >= 0) ::close(fd);
      throw;
    }
    if (fd >= 0 && ::close(fd) != 0 && !writeError) {
      writeError = std::make_exception_ptr(fileError("cannot write", temporary));
    }
    if (writeError) std::rethrow_exception(writeError);
    if (!isSuccess(response.statusCode)) throw Error::invalidResponse(descriptor.description, response.statusCode);
    (mode.mover ? mode.mover : defaultFileMover())(temporary, destination);
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::string AssetDownloader::fetchData(const std::string& url, const std::string& description,
                                       const platform::net::SessionConfiguration& session, const AppLogger& logger,
                                       std::stop_token token) {
  logger.debug("Fetching " + description + " from " + url);
  HttpRequest request;
  request.url = url;
  auto result = fetchBody(request, session, token);
  if (!isSuccess(result.response.statusCode)) throw Error::invalidResponse(description, result.response.statusCode);
  return std::move(result.body);
}

}  // namespace kestrelvox
