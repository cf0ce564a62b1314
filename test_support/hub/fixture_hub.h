#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An HTTP server on 127.0.0.1 (ephemeral port) that answers like the model
// hub: tree listings with Link paging and, for large files, the "lfs" object
// with the content's SHA-256 and size; file resolution with ETag and
// Last-Modified validators, Range and If-Range. Tests add repository files,
// script answers per path, inject cut and stalled bodies, and read the
// request log. Point the engine at `baseUrl()`.
namespace test_support {

struct HubRequest {
  std::string method;
  std::string target;  // as sent, still percent-encoded, with the query
  std::string path;    // decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;

  // Case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
};

struct HubAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/octet-stream";
  // Sends only this many body bytes, then closes the connection; the
  // Content-Length still announces the whole body.
  std::optional<std::size_t> cutAfter;
  // Sends this many body bytes, then nothing for `stallFor` (or until the hub
  // stops), then the rest.
  std::optional<std::size_t> stallAfter;
  std::chrono::milliseconds stallFor{std::chrono::seconds(30)};
  // Sends the body in chunked transfer coding, without announcing its
  // length (cutAfter and stallAfter do not apply).
  bool chunked = false;

  static HubAnswer with(int status, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    HubAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers = std::move(headers);
    return answer;
  }
};

// A disturbance of the next transfer of a served repository file.
struct HubDisruption {
  enum class Kind { cut, stall } kind = Kind::cut;
  std::size_t afterBytes = 0;  // counted in the body of that answer
  std::chrono::milliseconds stallFor{std::chrono::seconds(30)};
};

struct HubFileOptions {
  // The entity tag as sent, quotes included; empty: a strong tag made from the
  // content. Prefix "W/" for a weak tag.
  std::string etag;
  bool sendETag = true;
  std::string lastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
  bool sendLastModified = true;
  std::string contentType = "application/octet-stream";
  // Leave "size" and the "lfs" object out of the listing entry.
  bool omitSizeInListing = false;
  // Whether the listing entry carries the "lfs" object ("oid": the content's
  // SHA-256, "size"), as the hub lists the files it keeps in large-file
  // storage. Unset: files whose names end in ".bin", where real model
  // repositories keep their weights and compiled models.
  std::optional<bool> lfs;
  // The SHA-256 listed in place of the content's: a listing that disagrees
  // with the file served.
  std::optional<std::string> listedSha256;
  // Answer a Range request from the current content whatever If-Range says,
  // as a cache that ignores If-Range does.
  bool ignoreIfRange = false;
};

class FixtureHub {
 public:
  FixtureHub();
  ~FixtureHub();
  FixtureHub(const FixtureHub&) = delete;
  FixtureHub& operator=(const FixtureHub&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string baseUrl() const;
  int port() const;

  // Answers for a decoded path, used one per request in order; once used up
  // the path is served by the hub's own routes again (or 404).
  void script(const std::string& path, std::vector<HubAnswer> answers);
  // An answer computed per request; takes precedence over everything else.
  void handle(const std::string& path, std::function<HubAnswer(const HubRequest&)> handler);

  // A file of repository `repo` ("Org/name"), listed under
  // /api/models/<repo>/tree/main/... and served under /<repo>/resolve/main/<path>.
  void addFile(const std::string& repo, const std::string& path, std::string content, HubFileOptions options = {});
  // Every regular file below `root`, with paths relative to it.
  void addFolder(const std::string& repo, const std::filesystem::path& root, const std::string& prefix = "");
  // Disturbances applied to the next transfers of that file, one per request.
  void disrupt(const std::string& repo, const std::string& path, std::vector<HubDisruption> disruptions);
  // Entries per listing page; 0 (the default) puts every entry on one page.
  void setListingPageSize(std::size_t entries);

  std::vector<HubRequest> requests() const;
  // Requests whose decoded path equals `path`.
  std::vector<HubRequest> requestsTo(const std::string& path) const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
