#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "kestrelvox/shared/base/app_logger.h"
#include "platform/net/http_transfer.h"

// Fetches single described assets (a voice file, a lexicon, a configuration
// file) from a known address to a known place: no listing, resuming, retrying
// or stall watchdog.
namespace kestrelvox {

struct AssetDownloader {
  AssetDownloader() = delete;

  // Puts received bytes at the destination. Called from the transfer's
  // thread; must be thread-safe. Throws on failure.
  using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
  // Puts a received temporary file at the destination. Same rules.
  using FileMover =
      std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

  // How the body reaches the disk: through memory (`data`) or through a
  // temporary file (`file`).
  struct TransferMode {
    enum class Kind { data, file };
    Kind kind = Kind::file;
    DataWriter writer;  // data
    FileMover mover;    // file

    static TransferMode data(DataWriter writer) { return {Kind::data, std::move(writer), {}}; }
    static TransferMode file(FileMover mover) { return {Kind::file, {}, std::move(mover)}; }
  };

  struct Descriptor {
    // The asset's name in log lines and errors.
    std::string description;
    std::string remoteURL;
    std::filesystem::path destinationURL;
    // An existing destination counts as done.
    bool skipIfExists;
    TransferMode transferMode;
  };

  // An answer other than HTTP 2xx.
  class Error : public std::runtime_error {
   public:
    // "Unexpected response (status <statusCode>) while downloading <description>"
    static Error invalidResponse(std::string description, int statusCode);

    const std::string& description() const { return description_; }
    // -1 when the answer was not HTTP.
    int statusCode() const { return statusCode_; }

   private:
    Error(std::string description, int statusCode);
    std::string description_;
    int statusCode_;
  };

  // Writes the bytes beside the destination and renames them over it, so the
  // destination is always either the old or the new content.
  static const DataWriter& defaultDataWriter();
  // Renames the temporary file over the destination; the old item is only
  // removed once the new one is in place.
  static const FileMover& defaultFileMover();

  // Returns the destination, fetching the asset unless `skipIfExists` and
  // something is already there. Throws the transport's NetError,
  // Error::invalidResponse, or whatever the writer or mover throws; a failed
  // transfer leaves an existing destination untouched.
  static std::filesystem::path ensure(const Descriptor& descriptor, const platform::net::SessionConfiguration& session,
                                      const AppLogger& logger, std::stop_token token = {});

  // The body of a 2xx answer; Error::invalidResponse otherwise.
  static std::string fetchData(const std::string& url, const std::string& description,
                               const platform::net::SessionConfiguration& session, const AppLogger& logger,
                               std::stop_token token = {});
};

}  // namespace kestrelvox
