#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/hf_tree_lister.h"
#include "kestrelvox/shared/base/clock.h"
#include "platform/net/http_message.h"
#include "platform/net/http_transfer.h"
#include "platform/sys/sha256.h"

// Brings one hub file onto the disk, resumably and validated, or one small
// file into memory.
//
// A download goes to "<destination>.partial" beside a sidecar
// "<destination>.partial.etag" holding the resume validator; it reaches its
// final name only after validation, and the sidecar goes only after that.
// One writer at a time owns a partial file, across threads and processes:
// it holds a lock on "<destination>.partial.lock" (deleted when it lets go)
// from the first byte to the rename. Retries use `clock` for their back-off.
namespace kestrelvox {

struct FileDownloader {
  enum class Outcome { alreadyPresent, createdEmpty, downloaded };
  using SessionOverride = std::optional<platform::net::SessionConfiguration>;

  // Puts `file` of repository `repoPath` at `destination` unless it is there
  // already: a file of the listed size (and content, where the listing gives
  // its SHA-256) counts as present, another file is replaced, and any other
  // kind of item is left as it is. A second call for the same destination,
  // in this process or another, waits for the first and then finds its file
  // (alreadyPresent), or resumes what a writer that died left. A full disk
  // throws DownloadError::notEnoughSpace and keeps the bytes written for a
  // resume. `onBytes` runs on the transfer thread; the count it gets never
  // goes back, not even when a transfer starts over. With
  // `recoveringBlockedPaths`, plain files blocking the destination's parent
  // folders are replaced by folders, but only below `modelsRoot` (the
  // engine's default models directory when none is given).
  static Outcome ensure(const RemoteFile& file, const std::string& repoPath, const std::filesystem::path& destination,
                        bool recoveringBlockedPaths, const DownloadConfig& config,
                        const SessionOverride& configuration = std::nullopt, const ByteProgressHandler& onBytes = {},
                        std::stop_token token = {}, Clock& clock = Clock::system(),
                        const std::optional<std::filesystem::path>& modelsRoot = std::nullopt);

  // The bytes of `file` already on the disk at `destination`: its listed
  // size when a file of that size is there; else what an interrupted
  // download left for a resume: its partial file's size, at most the listed
  // size, when a resume validator is stored beside it; otherwise 0. Reads
  // sizes only.
  static std::int64_t keptBytes(const RemoteFile& file, const std::filesystem::path& destination);

  // The retried, resumable transfer into the partial file; returns that file
  // once complete and valid. `expectedSize` below 1: no size known; else a
  // body that passes it is cut off and nothing of it kept
  // (DownloadError::invalidArtifact). With `expectedSha256` (lower-case
  // hexadecimal) the file is hashed as it is written; one whose hash differs
  // is deleted and downloaded once more from the start, then fails with
  // DownloadError::damagedFile. Without it, a resume is only spliced onto kept
  // bytes under a strong entity tag the answer repeats, and a kept partial
  // file of the whole size (or, without a listed size, one the hub says is
  // complete) is only taken once the hub answers a request for its last
  // 64 KiB, under that tag, with the same bytes; other bytes drop it and the
  // file is fetched again. The sidecar of
  // `partialFileURL` stays for the caller to remove once the file is in
  // place; the caller keeps other writers away from that partial file.
  static std::filesystem::path download(const platform::net::HttpRequest& request, const std::string& path,
                                        std::int64_t expectedSize, const std::optional<std::string>& expectedSha256,
                                        const std::optional<std::filesystem::path>& partialFileURL,
                                        const ByteProgressHandler& onProgress, int maxAttempts, double minBackoff,
                                        const DownloadConfig& config, const SessionOverride& configuration = std::nullopt,
                                        std::stop_token token = {}, Clock& clock = Clock::system());

  // A small file in memory, with the same retries, content checks, idle
  // time-out and stall rule.
  static std::string fetchData(const std::string& url, const std::string& description, int maxAttempts,
                               double minBackoff, const SessionOverride& configuration = std::nullopt,
                               std::stop_token token = {}, Clock& clock = Clock::system(),
                               const DownloadConfig& config = DownloadConfig::defaults());

  // One GET kept in memory, whatever its status, under the stall watchdog of
  // `config` (the request's own time-out is left as it is). Throws
  // DownloadError::stalled naming `path`, the transport's NetError, or
  // CancellationError when `token` stopped it.
  static platform::net::DataResponse fetchWatched(const platform::net::HttpRequest& request, const std::string& path,
                                                  const DownloadConfig& config,
                                                  const platform::net::SessionConfiguration& session,
                                                  std::stop_token token = {});

  // Throws DownloadError::invalidArtifact for an HTML answer, an empty file,
  // markup at the start, or a size other than `expectedSize` (when >= 1).
  static void validateDownloadedArtifact(const std::filesystem::path& at, const platform::net::HttpResponse* response,
                                         const std::string& path, std::int64_t expectedSize);

  // One transfer streamed to `to`, with live byte counts and a stall
  // watchdog; returns the final response whatever its status. A 2xx body
  // replaces the file, a 206 body whose range starts at `resumeOffset` is
  // written from there on (the file is cut to `resumeOffset` bytes first);
  // a 206 starting elsewhere is not written (the caller decides),
  // nor one answering an If-Range unless it repeats the strong entity tag
  // sent there, or `hash` is given (the caller then checks the whole file's
  // hash, which catches a splice). `hash` is fed every byte written and reset
  // when a whole body replaces the file; fed the kept bytes beforehand, it
  // ends as the hash of the whole file. The watchdog measures what the
  // transfer adds, not the bytes kept from before; a window too long for the
  // clock turns it off. With `largestSize` >= 1, a body that would make the
  // file larger is not written past that size and the transfer stops there.
  // With `keptSize` above `resumeOffset`, the file's bytes up to `keptSize`
  // are kept ones a 206 body answers for again: they are compared with the
  // body, not written over, and only what follows them is written.
  // Throws std::invalid_argument for a negative or NaN `stallWindow`,
  // DownloadError::stalled, DownloadError::invalidArtifact for a body past
  // `largestSize` or one that differs from the kept bytes or ends before
  // them (the file then left as it was), DownloadError::notEnoughSpace for a
  // full disk, the file error of another failed write, the transport's
  // NetError, or CancellationError when `token` stopped it.
  static platform::net::HttpResponse streamDownload(
      const platform::net::HttpRequest& request, const std::filesystem::path& to, std::int64_t resumeOffset,
      const std::string& path, std::int64_t minStallBytes, double stallWindow,
      const SessionOverride& configuration, const ByteProgressHandler& onProgress,
      const std::function<void(const platform::net::HttpResponse&)>& onResponse, std::stop_token token = {},
      platform::sys::Sha256* hash = nullptr, std::int64_t largestSize = -1, std::int64_t keptSize = -1);

  // The validator a resumed request may send in "If-Range": a strong ETag,
  // else Last-Modified.
  static std::optional<std::string> resumeValidator(const platform::net::HttpResponse& response);
};

}  // namespace kestrelvox
