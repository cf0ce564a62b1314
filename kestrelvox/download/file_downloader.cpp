#include "kestrelvox/download/file_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_registry.h"
#include "kestrelvox/download/partial_files.h"
#include "kestrelvox/download/progress_reporter.h"
#include "kestrelvox/download/retry_policy.h"
#include "kestrelvox/download/download_logger.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/net/repeating_timer.h"
#include "platform/net/url.h"
#include "platform/sys/durations.h"
#include "platform/sys/file_lock.h"
#include "platform/sys/files.h"
#include "platform/sys/sha256.h"

namespace kestrelvox {
namespace fs = std::filesystem;
using platform::net::HttpRequest;
using platform::net::HttpResponse;

namespace {



std::optional<std::int64_t> parseInt64(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first byte position of "bytes <first>-<last>/<total>".
std::optional<std::int64_t> contentRangeStart(const HttpResponse& response) {
  const auto field = response.header("Content-Range");
  if (!field) return std::nullopt;
  std::string_view text = *field;
  if (text.substr(0, 6) != "bytes ") return std::nullopt;
  text.remove_prefix(6);
  return parseInt64(text.substr(0, text.find('-')));
}

// The last non-empty "/"-separated piece of Content-Range, as a number.
std::optional<std::int64_t> contentRangeTotal(const HttpResponse& response) {
  const auto field = response.header("Content-Range");
  if (!field) return std::nullopt;
  std::string_view text = *field;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return parseInt64(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Whether a 206 answer continues the version the kept bytes came from. When
// the request's If-Range named a strong entity tag, a strong tag in the
// answer must be that one: a server or cache that ignores If-Range would
// otherwise splice another version's bytes onto ours. An answer without a
// strong tag to compare (none, a weak one, only a date), or a resume
// validated by a date, proves nothing either way; its bytes are taken only
// when the whole file's content hash is checked once it is complete.
bool continuesValidator(const HttpRequest& request, const HttpResponse& response, bool verifiedAtEnd) {
  const auto sent = request.headers.value("If-Range");
  if (!sent) return true;  // the caller asked for a plain range
  const auto answered = response.header("ETag");
  const bool strongAnswer = answered && !answered->empty() && !answered->starts_with("W/");
  if (strongAnswer && sent->starts_with('"')) return *answered == *sent;
  return verifiedAtEnd;
}

// A 206 answer that may be appended to the `resumeOffset` bytes kept.
bool appendsToKeptBytes(const HttpRequest& request, const HttpResponse& response, std::int64_t resumeOffset,
                        bool verifiedAtEnd) {
  return contentRangeStart(response) == resumeOffset && continuesValidator(request, response, verifiedAtEnd);
}

std::int64_t fileSize(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

// Whether `file` holds exactly `size` bytes whose SHA-256 is `sha256`.
bool holdsContent(const fs::path& file, std::int64_t size, const std::string& sha256) {
  platform::sys::Sha256 hash;
  return fileSize(file) == size && hash.updateFromFile(file, size) && hash.hexDigest() == sha256;
}

// Whether a file found at the destination is the listed one: its size where
// the listing gives one, its content where the listing gives a hash.
bool holdsListedContent(const fs::path& file, const RemoteFile& listed) {
  if (listed.size >= 0 && fileSize(file) != listed.size) return false;
  return !listed.sha256 || holdsContent(file, fileSize(file), *listed.sha256);
}

// Whether the file open as `fd` holds `expected` at `offset`; a read that
// fails or ends early counts as a difference.
bool holdsBytesAt(int fd, std::int64_t offset, std::string_view expected) {
  char buffer[16384];
  while (!expected.empty()) {
    const ssize_t count = ::pread(fd, buffer, std::min(expected.size(), sizeof buffer), offset);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    const auto read = static_cast<std::size_t>(count);
    if (std::memcmp(buffer, expected.data(), read) != 0) return false;
    expected.remove_prefix(read);
    offset += count;
  }
  return true;
}

fs::path sidecarFor(const fs::path& partial) { return fs::path(partial.string() + ".etag"); }

platform::sys::FileLock takeWriterLock(const std::string& path, const fs::path& lockFile, std::stop_token token,
                                       const platform::sys::FileLockOptions& options) {
  try {
    return platform::sys::FileLock::acquire(lockFile, std::move(token), options);
  } catch (const platform::sys::FileLockError& error) {
    throw DownloadError::lockUnavailable(path, lockFile.string(), error.reason(), std::current_exception());
  }
}

void clearPartialDownload(const fs::path& partial) {
  std::error_code ignored;
  fs::remove(partial, ignored);
  fs::remove(sidecarFor(partial), ignored);
}

// The stored validator, or none when there is none or it cannot be read.
std::optional<std::string> readValidator(const fs::path& sidecar) {
  try {
    return platform::sys::readFile(sidecar);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

// A validator that cannot be stored only costs the next attempt its resume,
// so the transfer goes on without one (and without an older one).
void saveValidator(const fs::path& sidecar, const std::string& validator) {
  try {
    platform::sys::writeFileAtomically(sidecar, validator);
  } catch (const fs::filesystem_error&) {
    std::error_code ignored;
    fs::remove(sidecar, ignored);
  }
}

using platform::sys::fileError;

// The state one transfer shares between its transfer thread, the watchdog
// timer and a cancelling thread. The body goes to `destination`, or with
// `memory` into that string, whatever the status. `hash`, when given, is fed
// every byte written to the file. A 206 body is compared with the file's
// bytes from `resumeOffset` up to `keptSize`, not written over them.
class StreamingDownload {
 public:
  StreamingDownload(fs::path destination, std::int64_t resumeOffset, std::string path, std::int64_t minStallBytes,
                    double stallWindow, const ByteProgressHandler& onProgress,
                    const std::function<void(const HttpResponse&)>& onResponse, std::string* memory = nullptr,
                    platform::sys::Sha256* hash = nullptr, std::int64_t largestSize = -1,
                    std::int64_t keptSize = -1)
      : destination_(std::move(destination)),
        resumeOffset_(resumeOffset),
        largestSize_(largestSize),
        keptSize_(keptSize),
        path_(std::move(path)),
        minStallBytes_(minStallBytes),
        stallWindow_(stallWindow),
        onProgress_(onProgress),
        onResponse_(onResponse),
        memory_(memory),
        hash_(hash) {}

  ~StreamingDownload() {
    if (fd_ >= 0) ::close(fd_);
  }

  HttpResponse run(const HttpRequest& request, const platform::net::SessionConfiguration& session,
                   std::stop_token token) {
    checkCancellation(token);
    request_ = &request;
    platform::net::HttpTransfer transfer(request, session);
    transfer_ = &transfer;
    std::optional<platform::net::RepeatingTimer> watchdog;
    // A window too long for the clock never ends: the watchdog stays off.
    if (const auto window = platform::sys::durationFromSeconds(stallWindow_);
        minStallBytes_ > 0 && stallWindow_ > 0 && window) {
      watchdog.emplace(*window, [this] { checkStall(); });
      watchdog->start();
    }
    platform::net::HttpTransfer::Handlers handlers;
    handlers.onResponse = [this](const HttpResponse& response) { return receiveResponse(response); };
    handlers.onData = [this](std::string_view chunk) { return receiveData(chunk); };

    std::optional<HttpResponse> response;
    std::exception_ptr transportError;
    try {
      response = transfer.run(handlers, token);
    } catch (...) {
      transportError = std::current_exception();
    }
    bool stalled = false, oversized = false, keptBytesDiffer = false, keptBytesUnanswered = false;
    std::exception_ptr writeError;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;  // from here on the watchdog leaves the transfer alone
    }
    if (watchdog) watchdog->cancel();
    {
      std::lock_guard lock(mutex_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      stalled = stalled_;
      oversized = oversized_;
      writeError = writeError_;
      keptBytesDiffer = keptBytesDiffer_;
      keptBytesUnanswered = comparing_ && bytesWritten_ < keptSize_;
    }
    if (stalled) throw DownloadError::stalled(path_, stallWindow_);
    if (writeError) std::rethrow_exception(writeError);
    if (oversized) {
      throw DownloadError::invalidArtifact(path_, "larger than the listed " + std::to_string(largestSize_) + " bytes");
    }
    if (keptBytesDiffer) throw DownloadError::invalidArtifact(path_, "the kept bytes differ from the server's");
    if (transportError) {
      if (token.stop_requested()) throw CancellationError();
      std::rethrow_exception(transportError);
    }
    if (!response) throw DownloadError::invalidResponse();
    if (keptBytesUnanswered) {
      throw DownloadError::invalidArtifact(path_, "the server's answer ended before the kept bytes did");
    }
    return *response;
  }

 private:
  void checkStall() {
    std::int64_t progress = 0;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || stalled_) return;
      progress = bytesWritten_ - bytesAtWindowStart_;
      bytesAtWindowStart_ = bytesWritten_;
      if (progress >= minStallBytes_) return;
      stalled_ = true;
    }
    downloadLogger().warning("Download of " + path_ + " stalled (<" + std::to_string(minStallBytes_) + " bytes in " +
                     std::to_string(static_cast<long long>(stallWindow_)) + "s); cancelling for retry.");
    transfer_->cancel();
  }

  bool receiveResponse(const HttpResponse& response) {
    if (onResponse_) onResponse_(response);
    if (memory_) {
      std::lock_guard lock(mutex_);
      memory_->clear();
      bytesWritten_ = 0;
      bytesAtWindowStart_ = 0;
      expectedTotal_ = response.expectedContentLength;
      return true;
    }
    const int status = response.statusCode;
    if (status < 200 || status > 299) return true;  // the body is read and dropped
    // Appending a range that starts anywhere but at our end, or one of
    // another version, would corrupt the file; leave it untouched and let the
    // caller start over.
    if (status == 206 && !appendsToKeptBytes(*request_, response, resumeOffset_, hash_ != nullptr)) return false;

    const std::int64_t start = status == 206 ? resumeOffset_ : 0;
    // The length is whatever the server announced: it is compared with what
    // is left below the largest value, never added to the start blindly.
    const std::int64_t length = response.expectedContentLength;
    std::int64_t total = -1;
    if (const auto fromRange = contentRangeTotal(response)) {
      total = *fromRange;
    } else if (length >= 0 && length <= std::numeric_limits<std::int64_t>::max() - start) {
      total = start + length;
    }
    // A body that announces more than the listed size is not written at all.
    if (largestSize_ >= 1 && (total > largestSize_ || (length >= 0 && length > largestSize_ - start))) {
      std::lock_guard lock(mutex_);
      oversized_ = true;
      return false;
    }

    // A range that answers for kept bytes again is compared with them.
    const bool compare = status == 206 && keptSize_ > resumeOffset_;
    const int fd = ::open(destination_.c_str(), (compare ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC, 0644);
    bool opened = fd >= 0;
    if (opened && compare) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && info.st_size < keptSize_) {
        // The kept bytes are gone: nothing is left to compare the range with.
        ::close(fd);
        std::lock_guard lock(mutex_);
        keptBytesDiffer_ = true;
        return false;
      }
      opened = ::ftruncate(fd, keptSize_) == 0 && ::lseek(fd, keptSize_, SEEK_SET) >= 0;
    } else if (opened && status == 206) {
      // The range goes where it answers for: right after the bytes kept,
      // never after whatever else the file may hold by now.
      opened = ::ftruncate(fd, resumeOffset_) == 0 && ::lseek(fd, resumeOffset_, SEEK_SET) >= 0;
    } else if (opened) {
      opened = ::ftruncate(fd, 0) == 0;
      if (hash_) hash_->reset();
    }
    if (!opened) {
      const auto error = std::make_exception_ptr(fileError("cannot open for writing", destination_));
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(mutex_);
      writeError_ = error;
      return false;
    }
    std::lock_guard lock(mutex_);
    fd_ = fd;
    comparing_ = compare;
    bytesWritten_ = start;
    // Progress is what this transfer adds: bytes kept from before are none.
    bytesAtWindowStart_ = start;
    expectedTotal_ = total;
    return true;
  }

  bool receiveData(std::string_view chunk) {
    std::int64_t written = 0, expected = 0;
    {
      std::lock_guard lock(mutex_);
      if (memory_) {
        memory_->append(chunk);
        bytesWritten_ += static_cast<std::int64_t>(chunk.size());
        return true;
      }
      if (fd_ < 0) return writeError_ == nullptr;  // a non-2xx body is dropped
      if (writeError_) return false;
      // A body that goes on past the listed size is cut off where it does,
      // whatever its head announced.
      if (largestSize_ >= 1 && bytesWritten_ + static_cast<std::int64_t>(chunk.size()) > largestSize_) {
        oversized_ = true;
        return false;
      }
      if (comparing_ && bytesWritten_ < keptSize_) {
        // Bytes the file holds already are only compared; the hash, when
        // there is one, was fed them before the transfer.
        const auto kept = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), keptSize_ - bytesWritten_));
        if (!holdsBytesAt(fd_, bytesWritten_, chunk.substr(0, kept))) {
          keptBytesDiffer_ = true;
          return false;
        }
        bytesWritten_ += static_cast<std::int64_t>(kept);
        chunk.remove_prefix(kept);
        if (chunk.empty()) return true;
      }
      try {
        platform::sys::writeAll(fd_, chunk, destination_);
      } catch (const fs::filesystem_error& failure) {
        writeError_ = failure.code() == std::errc::no_space_on_device || failure.code().value() == EDQUOT
                          ? std::make_exception_ptr(notEnoughSpace())
                          : std::current_exception();
        return false;
      } catch (...) {
        writeError_ = std::current_exception();
        return false;
      }
      if (hash_) hash_->update(chunk);
      bytesWritten_ += static_cast<std::int64_t>(chunk.size());
      written = bytesWritten_;
      expected = expectedTotal_;
    }
    if (onProgress_) onProgress_(written, expected);
    return true;
  }

  // The disk is full: what the file still needs, from its size on the disk
  // and the total the answer announced. Called with the lock held.
  DownloadError notEnoughSpace() const {
    std::int64_t missing = -1;
    struct stat info {};
    if (expectedTotal_ >= 0 && ::fstat(fd_, &info) == 0) {
      missing = std::max<std::int64_t>(expectedTotal_ - static_cast<std::int64_t>(info.st_size), 1);
    }
    return DownloadError::notEnoughSpace(path_, destination_.parent_path().string(), missing);
  }

  const fs::path destination_;
  const std::int64_t resumeOffset_;
  // The listed size, which the body may not pass; below 1: none.
  const std::int64_t largestSize_;
  // The end of the bytes kept from before that a range is compared with.
  const std::int64_t keptSize_;
  const std::string path_;
  const std::int64_t minStallBytes_;
  const double stallWindow_;
  const ByteProgressHandler& onProgress_;
  const std::function<void(const HttpResponse&)>& onResponse_;
  std::string* const memory_;
  platform::sys::Sha256* const hash_;
  const HttpRequest* request_ = nullptr;
  platform::net::HttpTransfer* transfer_ = nullptr;

  std::mutex mutex_;
  int fd_ = -1;
  std::int64_t bytesWritten_ = 0;
  std::int64_t expectedTotal_ = -1;
  std::exception_ptr writeError_;
  bool oversized_ = false;
  // A 206 body is being compared with the kept bytes up to keptSize_.
  bool comparing_ = false;
  bool keptBytesDiffer_ = false;
  bool finished_ = false;
  std::int64_t bytesAtWindowStart_ = 0;
  bool stalled_ = false;
};

const platform::net::SessionConfiguration& sessionFor(const FileDownloader::SessionOverride& configuration) {
  return configuration ? *configuration : HFClient::session();
}

}  // namespace

std::optional<std::string> FileDownloader::resumeValidator(const HttpResponse& response) {
  if (auto etag = response.header("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
  return response.header("Last-Modified");
}

HttpResponse FileDownloader::streamDownload(const HttpRequest& request, const fs::path& to, std::int64_t resumeOffset,
                                            const std::string& path, std::int64_t minStallBytes, double stallWindow,
                                            const SessionOverride& configuration,
                                            const ByteProgressHandler& onProgress,
                                            const std::function<void(const HttpResponse&)>& onResponse,
                                            std::stop_token token, platform::sys::Sha256* hash,
                                            std::int64_t largestSize, std::int64_t keptSize) {
  platform::sys::requireSeconds(stallWindow, "The stall window");
  StreamingDownload transfer(to, resumeOffset, path, minStallBytes, stallWindow, onProgress, onResponse, nullptr,
                             hash, largestSize, keptSize);
  return transfer.run(request, sessionFor(configuration), std::move(token));
}

platform::net::DataResponse FileDownloader::fetchWatched(const HttpRequest& request, const std::string& path,
                                                        const DownloadConfig& config,
                                                        const platform::net::SessionConfiguration& session,
                                                        std::stop_token token) {
  const ByteProgressHandler noProgress;
  const std::function<void(const HttpResponse&)> noResponse;
  platform::net::DataResponse result;
  StreamingDownload transfer({}, 0, path, config.minStallBytes, config.stallWindow, noProgress, noResponse,
                             &result.body);
  result.response = transfer.run(request, session, std::move(token));
  return result;
}

void FileDownloader::validateDownloadedArtifact(const fs::path& at, const HttpResponse* response,
                                                const std::string& path, std::int64_t expectedSize) {
  if (response) {
    if (auto type = response->header("Content-Type")) {
      const std::string lower = lowercasedAscii(*type);
      if (lower.find("text/html") != std::string::npos) {
        throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lower);
      }
    }
  }
  std::error_code error;
  const auto size = fs::file_size(at, error);
  if (error || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
  if (std::ifstream in{at, std::ios::binary}) {
    char head[512];
    in.read(head, sizeof head);
    if (HFClient::looksLikeHTML(std::string_view(head, static_cast<std::size_t>(in.gcount())))) {
      throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
  }
  if (expectedSize >= 1 && static_cast<std::int64_t>(size) != expectedSize) {
    throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                   " bytes, got " + std::to_string(size) + ")");
  }
}

namespace {

// The bytes at the end of a kept partial file of the whole size that the
// hub is asked for again, when no hash can vouch for them.
constexpr std::int64_t kComparedTail = 64 * 1024;

// One download into its partial file across the attempts and rounds of its
// retries: where an attempt starts, what its answer means, and the content
// hash the attempts share.
class PartialFileDownload {
 public:
  PartialFileDownload(const HttpRequest& request, const std::string& path, std::int64_t expectedSize,
                      const std::optional<std::string>& expectedSha256, fs::path partial,
                      const ByteProgressHandler& onProgress, const DownloadConfig& config,
                      const FileDownloader::SessionOverride& configuration, std::stop_token token)
      : request_(request),
        path_(path),
        expectedSize_(expectedSize),
        expectedSha256_(expectedSha256),
        partial_(std::move(partial)),
        sidecar_(sidecarFor(partial_)),
        onProgress_(onProgress),
        config_(config),
        configuration_(configuration),
        token_(std::move(token)) {
    if (expectedSha256_) hash_.emplace();
  }

  // One attempt: resume the kept bytes where that is safe, transfer, and
  // judge the answer. Returns the complete, valid partial file.
  fs::path attempt(int number) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path_ + ")");
    HttpRequest fresh = request_;
    std::int64_t keptSize = -1;
    const std::optional<std::int64_t> start = startOffset(fresh, number, keptSize);
    if (!start) return partial_;
    if (hash_ && *start == 0) hash_->reset();
    return judgeAnswer(fresh, transfer(fresh, *start, keptSize), *start);
  }

 private:
  // One transfer into the partial file from `start`, the bytes before
  // `keptSize` compared rather than written (see streamDownload).
  HttpResponse transfer(const HttpRequest& request, std::int64_t start, std::int64_t keptSize) {
    const auto storeValidator = [&](const HttpResponse& response) { storeValidatorOf(response, start); };
    try {
      return FileDownloader::streamDownload(request, partial_, start, path_, config_.minStallBytes,
                                            config_.stallWindow, configuration_, onProgress_, storeValidator, token_,
                                            hash_ ? &*hash_ : nullptr, expectedSize_, keptSize);
    } catch (const DownloadError& error) {
      // A body longer than the listed file is no version of it, and kept
      // bytes that differ from the hub's are none of its: nothing of either
      // is kept.
      if (error.kind() == DownloadError::Kind::invalidArtifact) clearPartialDownload(partial_);
      throw;
    }
  }

  // Whether the kept partial file validates as the whole artifact. The
  // right size alone proves little (a file of zeros has it), so a listed hash
  // is checked too. Its validator stays until the file is in place.
  bool partialIsComplete() {
    try {
      FileDownloader::validateDownloadedArtifact(partial_, nullptr, path_, expectedSize_);
    } catch (const DownloadError&) {
      return false;
    }
    if (expectedSha256_ && !holdsContent(partial_, fileSize(partial_), *expectedSha256_)) {
      downloadLogger().warning("The kept partial download of " + path_ + " does not hold the listed content; "
                               "downloading it again.");
      return false;
    }
    return true;
  }

  // The byte this attempt starts from, with `fresh` asking for the rest of
  // the kept bytes' version when it resumes; none when the kept partial file
  // is already the whole artifact. Kept bytes that cannot be resumed safely
  // are dropped. When the request asks for kept bytes again, `keptSize` is
  // where they end, for the answer to be compared with them.
  std::optional<std::int64_t> startOffset(HttpRequest& fresh, int number, std::int64_t& keptSize) {
    const std::int64_t partialSize = fileSize(partial_);
    const auto storedValidator = readValidator(sidecar_);
    if (!storedValidator) {
      if (partialSize >= 1) clearPartialDownload(partial_);
      return 0;
    }
    if (partialSize < 1) return 0;  // nothing to resume
    const std::string validator(trimAscii(*storedValidator));
    if (validator.empty()) {
      clearPartialDownload(partial_);
      return 0;
    }
    std::int64_t resumeAt = partialSize;
    if (expectedSize_ >= 1 && partialSize >= expectedSize_) {
      if (hash_) {
        if (partialIsComplete()) return std::nullopt;
        clearPartialDownload(partial_);
        return 0;
      }
      // Without a hash only the hub can vouch for the kept bytes: their
      // tail is asked for again under If-Range and compared byte for byte
      // with them. The hub answers from the same version (206), or with the
      // whole file as it is now (200), which replaces them. The right size
      // alone proves nothing: a file whose blocks never reached the disk
      // has it too, full of zeros.
      if (partialSize > expectedSize_ || !validator.starts_with('"') || !partialIsComplete()) {
        clearPartialDownload(partial_);
        return 0;
      }
      resumeAt = expectedSize_ - std::min(expectedSize_, kComparedTail);
      keptSize = partialSize;
    }
    bool resumable = true;
    if (!hash_ && !validator.starts_with('"')) {
      // A date: no answer can prove that its bytes continue ours, and no
      // hash would catch the splice.
      resumable = false;
    } else if (hash_ && hash_->byteCount() != partialSize) {
      hash_->reset();
      resumable = hash_->updateFromFile(partial_, partialSize);
    }
    if (!resumable) {
      clearPartialDownload(partial_);
      return 0;
    }
    fresh.headers.set("Range", "bytes=" + std::to_string(resumeAt) + "-");
    fresh.headers.set("If-Range", validator);
    if (resumeAt < partialSize) {
      downloadLogger().info("Asking the hub whether the kept download of " + path_ + " is still current (attempt " +
                            std::to_string(number) + ")");
    } else {
      downloadLogger().info("Resuming " + path_ + " from byte " + std::to_string(resumeAt) + " (attempt " +
                            std::to_string(number) + ")");
    }
    return resumeAt;
  }

  // Stores the resume validator of an answer whose whole body replaces the
  // kept bytes (which started at `start`).
  void storeValidatorOf(const HttpResponse& response, std::int64_t start) {
    if (response.statusCode < 200 || response.statusCode > 299 || response.statusCode == 206) return;
    // A whole body replaces the bytes kept for a resume. Drop them before
    // the new validator is stored: a process that ends in between must not
    // leave old bytes beside a validator that would resume them with new
    // ones.
    std::error_code emptied;
    if (start > 0) fs::resize_file(partial_, 0, emptied);
    if (const auto validator = FileDownloader::resumeValidator(response); validator && !emptied) {
      saveValidator(sidecar_, *validator);
    } else {
      std::error_code ignored;
      fs::remove(sidecar_, ignored);
    }
  }

  // The partial file once the answer to `sent` (resuming from `start`) has
  // made it complete and valid; throws for any other answer.
  fs::path judgeAnswer(const HttpRequest& sent, const HttpResponse& response, std::int64_t start) {
    const int status = response.statusCode;
    if (status == 429 || status == 503) HFClient::throwRateLimited("downloading " + path_, response);
    if (status == 416) {
      // Without a listed size a finished partial file is resumed like any
      // other; the hub then rejects the range as starting at the end. That
      // file may be complete: rather than fetch it all again, a listed hash
      // vouches for it, or else its tail is asked for under the same
      // validator and compared with the kept bytes.
      if (expectedSize_ < 1 && start >= 1 && contentRangeTotal(response) == start && partialIsComplete()) {
        if (hash_) return partial_;
        HttpRequest tail = sent;
        const std::int64_t from = start - std::min(start, kComparedTail);
        tail.headers.set("Range", "bytes=" + std::to_string(from) + "-");
        return judgeAnswer(tail, transfer(tail, from, start), from);
      }
      clearPartialDownload(partial_);
      throw DownloadError::invalidArtifact(path_, "server rejected resume range (416)");
    }
    if (status == 206 && contentRangeStart(response) != start) {
      clearPartialDownload(partial_);
      throw DownloadError::invalidArtifact(
          path_, "server answered a resume from byte " + std::to_string(start) + " with a different range");
    }
    if (status == 206 && !continuesValidator(sent, response, hash_.has_value())) {
      clearPartialDownload(partial_);
      const auto tag = response.header("ETag");
      const std::string why = tag && !tag->starts_with("W/")
                                  ? " with another version of the file"
                                  : " without a strong validator to prove it continues the kept bytes";
      throw DownloadError::invalidArtifact(path_, "server answered a resume from byte " + std::to_string(start) + why);
    }
    if (status < 200 || status > 299) {
      throw DownloadError::downloadFailed(path_, std::make_exception_ptr(HttpStatusError(status)));
    }
    try {
      FileDownloader::validateDownloadedArtifact(partial_, &response, path_, expectedSize_);
    } catch (const DownloadError&) {
      clearPartialDownload(partial_);
      throw;
    }
    if (hash_) checkContentHash();
    return partial_;
  }

  // Throws DownloadError::damagedFile, dropping the file, when the finished
  // partial file does not hold the listed content.
  void checkContentHash() {
    // Every byte went through the hash on its way to the disk; only a file
    // changed behind our back needs reading again.
    if (const std::int64_t size = fileSize(partial_); hash_->byteCount() != size) {
      hash_->reset();
      hash_->updateFromFile(partial_, size);
    }
    const std::string actual = hash_->hexDigest();
    if (actual != *expectedSha256_) {
      clearPartialDownload(partial_);
      hash_->reset();
      throw DownloadError::damagedFile(path_, *expectedSha256_, actual);
    }
  }

  const HttpRequest& request_;
  const std::string& path_;
  const std::int64_t expectedSize_;
  const std::optional<std::string>& expectedSha256_;
  const fs::path partial_;
  const fs::path sidecar_;
  const ByteProgressHandler& onProgress_;
  const DownloadConfig& config_;
  const FileDownloader::SessionOverride& configuration_;
  const std::stop_token token_;
  // The content hash of the partial file's bytes, fed as they are written so
  // that a finished file is checked without being read again. It lives
  // across attempts: a resume after a cut connection goes on from it, and
  // only bytes kept from elsewhere (an earlier run) are read to catch up.
  std::optional<platform::sys::Sha256> hash_;
};

}  // namespace

fs::path FileDownloader::download(const HttpRequest& request, const std::string& path, std::int64_t expectedSize,
                                  const std::optional<std::string>& expectedSha256,
                                  const std::optional<fs::path>& partialFileURL, const ByteProgressHandler& onProgress,
                                  int maxAttempts, double minBackoff, const DownloadConfig& config,
                                  const SessionOverride& configuration, std::stop_token token, Clock& clock) {
  const fs::path partial =
      partialFileURL ? *partialFileURL : partialFileFor(fs::temp_directory_path() / Uuid::random().toString());
  // Attempts and rounds may start the file over; the count they report does
  // not go back with them.
  const ByteProgressHandler onBytes = neverDecreasing(onProgress);
  PartialFileDownload transfer(request, path, expectedSize, expectedSha256, partial, onBytes, config, configuration,
                               token);
  const auto attempt = [&](int number) {
    fs::path complete = transfer.attempt(number);
    // Nobody else knows a partial file of our own making: its validator
    // has no use after this call.
    if (!partialFileURL) {
      std::error_code ignored;
      fs::remove(sidecarFor(partial), ignored);
    }
    return complete;
  };
  // A damaged file is fetched once more from the start, with a fresh set of
  // attempts: the damage may have been the transfer's (a splice, a proxy)
  // rather than the hub's. Damaged twice, it is the error.
  for (int round = 1;; ++round) {
    try {
      return RetryPolicy::withRetry(path, maxAttempts, minBackoff, downloadLogger(), attempt, clock, token);
    } catch (const DownloadError& error) {
      if (error.kind() != DownloadError::Kind::damagedFile || round > 1) throw;
      downloadLogger().warning(std::string(error.what()) + " Downloading it again.");
    }
  }
}

std::string FileDownloader::fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                      double minBackoff, const SessionOverride& configuration, std::stop_token token,
                                      Clock& clock, const DownloadConfig& config) {
  HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::duration<double>(config.timeout);
  HFClient::authorize(request);
  auto attempt = [&](int) -> std::string {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    platform::net::DataResponse result = fetchWatched(request, description, config, sessionFor(configuration), token);
    const int status = result.response.statusCode;
    if (status == 429 || status == 503) HFClient::throwRateLimited("fetching " + description, result.response);
    if (status < 200 || status > 299) {
      throw DownloadError::downloadFailed(description, std::make_exception_ptr(HttpStatusError(status)));
    }
    if (auto type = result.response.header("Content-Type")) {
      const std::string lower = lowercasedAscii(*type);
      if (lower.find("text/html") != std::string::npos) {
        throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + lower);
      }
    }
    if (result.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
    if (HFClient::looksLikeHTML(result.body)) {
      throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
    }
    return std::move(result.body);
  };
  return RetryPolicy::withRetry(description, maxAttempts, minBackoff, downloadLogger(), attempt, clock, token);
}

std::int64_t FileDownloader::keptBytes(const RemoteFile& file, const fs::path& destination) {
  std::error_code error;
  if (file.size >= 0 && fs::is_regular_file(fs::status(destination, error)) && fileSize(destination) == file.size) {
    return file.size;
  }
  const fs::path partial = partialFileFor(destination);
  const auto validator = readValidator(sidecarFor(partial));
  if (!validator || trimAscii(*validator).empty()) return 0;
  const std::int64_t size = fileSize(partial);
  return file.size >= 0 ? std::min(size, file.size) : size;
}

FileDownloader::Outcome FileDownloader::ensure(const RemoteFile& file, const std::string& repoPath,
                                               const fs::path& destination, bool recoveringBlockedPaths,
                                               const DownloadConfig& config, const SessionOverride& configuration,
                                               const ByteProgressHandler& onBytes, std::stop_token token,
                                               Clock& clock, const std::optional<fs::path>& modelsRoot) {
  std::error_code error;
  const auto found = [&] { return fs::exists(fs::symlink_status(destination, error)); };
  // Only a file can be compared with the listing; anything else stays as it
  // was found.
  const auto present = [&] {
    return found() && (!fs::is_regular_file(fs::status(destination, error)) || holdsListedContent(destination, file));
  };
  if (present()) return Outcome::alreadyPresent;
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    if (recoveringBlockedPaths) {
      if (modelsRoot) {
        ModelCache::createDirectoryRobustly(parent, *modelsRoot);
      } else {
        ModelCache::createDirectoryRobustly(parent);
      }
    } else {
      fs::create_directories(parent);
    }
  }
  if (file.size == 0) {
    std::ofstream created(destination, std::ios::binary);
    if (!created) throw fileError("cannot create", destination);
    return Outcome::createdEmpty;
  }
  const fs::path partial = partialFileFor(destination);
  // One writer per file, across threads and processes, from the partial
  // file's first byte to the rename. Whoever waited here finds the file in
  // place, or goes on from what a writer that died left.
  platform::sys::FileLock::Options oneWriter;
  oneWriter.pollInterval = std::chrono::milliseconds(50);
  oneWriter.removeOnRelease = true;
  const platform::sys::FileLock writer = takeWriterLock(file.path, writerLockFor(partial), token, oneWriter);
  if (present()) return Outcome::alreadyPresent;
  if (found()) {
    downloadLogger().warning("Replacing " + destination.string() + ": it does not hold the listed content of " +
                             file.path);
  }
  HttpRequest request;
  request.url = ModelRegistry::resolveModel(repoPath, platform::net::percentEncodePath(file.path));
  request.timeout = std::chrono::duration<double>(config.timeout);
  HFClient::authorize(request);
  const fs::path downloaded = download(request, file.path, file.size, file.sha256, partial, onBytes,
                                      RetryPolicy::hubAttempts, RetryPolicy::hubMinBackoff, config, configuration,
                                      token, clock);
  // rename() replaces a file that appeared meanwhile in one step, so the
  // destination is never missing; a folder there makes it fail instead.
  fs::rename(downloaded, destination);
  // The validator goes only now: a run that ends before the rename leaves a
  // whole partial file that the next one installs without fetching it again.
  std::error_code ignored;
  fs::remove(sidecarFor(partial), ignored);
  return Outcome::downloaded;
}

}  // namespace kestrelvox
