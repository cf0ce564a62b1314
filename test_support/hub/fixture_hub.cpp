#include "test_support/hub/fixture_hub.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "platform/sys/json_text.h"
#include "platform/sys/sha256.h"

namespace test_support {
namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string joinPath(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to && i < parts.size(); ++i) {
    if (!joined.empty()) joined += "/";
    joined += parts[i];
  }
  return joined;
}

std::string sha256Of(const std::string& content) {
  platform::sys::Sha256 hash;
  hash.update(content);
  return hash.hexDigest();
}

std::string strongTagFor(const std::string& content) {
  std::ostringstream tag;
  tag << "\"" << std::hex << std::hash<std::string>{}(content) << "-" << content.size() << "\"";
  return tag.str();
}

}  // namespace

std::optional<std::string> HubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

struct FixtureHub::Impl {
  struct HubFile {
    std::string content;
    HubFileOptions options;
    std::deque<HubDisruption> disruptions;
  };

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::vector<HubRequest> log;
  std::map<std::string, std::deque<HubAnswer>> scripts;
  std::map<std::string, std::function<HubAnswer(const HubRequest&)>> handlers;
  std::map<std::string, std::map<std::string, HubFile>> repos;  // repo -> path -> file
  std::size_t pageSize = 0;

  void send(const HubAnswer& answer, httplib::Response& response) {
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (answer.body.empty() && !answer.cutAfter && !answer.stallAfter) {
      response.set_content("", answer.contentType);
      return;
    }
    auto body = std::make_shared<std::string>(answer.body);
    if (answer.chunked) {
      response.set_chunked_content_provider(answer.contentType,
                                            [this, body](std::size_t offset, httplib::DataSink& sink) {
                                              if (stopping) return false;
                                              if (offset >= body->size()) {
                                                sink.done();
                                                return true;
                                              }
                                              const std::size_t length =
                                                  std::min(body->size() - offset, std::size_t{64 * 1024});
                                              return sink.write(body->data() + offset, length);
                                            });
      return;
    }
    const auto cutAfter = answer.cutAfter;
    const auto stallAfter = answer.stallAfter;
    const auto stallFor = answer.stallFor;
    auto stalled = std::make_shared<bool>(false);
    response.set_content_provider(
        body->size(), answer.contentType,
        [this, body, cutAfter, stallAfter, stallFor, stalled](std::size_t offset, std::size_t length,
                                                              httplib::DataSink& sink) {
          if (stopping) return false;
          std::size_t end = offset + length;
          if (cutAfter) {
            if (offset >= *cutAfter) return false;
            end = std::min(end, *cutAfter);
          }
          if (stallAfter && !*stalled) {
            if (offset >= *stallAfter) {
              *stalled = true;
              const auto until = std::chrono::steady_clock::now() + stallFor;
              while (!stopping && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              if (stopping) return false;
            } else {
              end = std::min(end, *stallAfter);
            }
          }
          end = std::min(end, offset + std::size_t{64 * 1024});
          return sink.write(body->data() + offset, end - offset);
        });
  }

  // Hub routes: tree listing and file resolution.
  std::optional<HubAnswer> route(const HubRequest& request, const httplib::Request& raw) {
    const auto parts = splitPath(request.path);
    if (parts.size() >= 6 && parts[0] == "api" && parts[1] == "models" && parts[4] == "tree" && parts[5] == "main") {
      return listing(parts[2] + "/" + parts[3], joinPath(parts, 6, parts.size()), raw);
    }
    if (parts.size() >= 5 && parts[2] == "resolve" && parts[3] == "main") {
      return resolve(parts[0] + "/" + parts[1], joinPath(parts, 4, parts.size()), request);
    }
    return std::nullopt;
  }

  std::optional<HubAnswer> listing(const std::string& repo, const std::string& directory, const httplib::Request& raw) {
    const auto found = repos.find(repo);
    if (found == repos.end()) {
      HubAnswer missing;
      missing.status = 404;
      missing.contentType = "application/json";
      missing.body = R"({"error":"Repository not found"})";
      return missing;
    }
    // One level: files directly inside, and the sub-directories.
    std::map<std::string, nlohmann::json> entries;
    const std::string prefix = directory.empty() ? "" : directory + "/";
    for (const auto& [path, file] : found->second) {
      if (path.rfind(prefix, 0) != 0) continue;
      const std::string rest = path.substr(prefix.size());
      const auto slash = rest.find('/');
      if (slash == std::string::npos) {
        nlohmann::json entry{{"type", "file"}, {"path", path}, {"oid", strongTagFor(file.content)}};
        if (!file.options.omitSizeInListing) {
          entry["size"] = file.content.size();
          if (file.options.lfs.value_or(path.ends_with(".bin"))) {
            entry["lfs"] = nlohmann::json{{"oid", file.options.listedSha256.value_or(sha256Of(file.content))},
                                          {"size", file.content.size()},
                                          {"pointerSize", 134}};
          }
        }
        entries[path] = entry;
      } else {
        const std::string sub = prefix + rest.substr(0, slash);
        entries[sub] = nlohmann::json{{"type", "directory"}, {"path", sub}, {"size", 0}};
      }
    }
    std::vector<nlohmann::json> ordered;
    for (auto& [path, entry] : entries) ordered.push_back(entry);
    std::size_t cursor = 0;
    if (raw.has_param("cursor")) cursor = std::stoul(raw.get_param_value("cursor"));
    const std::size_t size = pageSize == 0 ? ordered.size() : pageSize;
    const std::size_t begin = std::min(cursor, ordered.size());
    const std::size_t end = std::min(begin + size, ordered.size());
    HubAnswer answer;
    answer.contentType = "application/json";
    answer.body = platform::sys::dumpJson(nlohmann::json(std::vector<nlohmann::json>(
        ordered.begin() + static_cast<std::ptrdiff_t>(begin), ordered.begin() + static_cast<std::ptrdiff_t>(end))));
    if (end < ordered.size()) {
      std::string next = "http://127.0.0.1:" + std::to_string(port) + raw.path + "?cursor=" + std::to_string(end);
      answer.headers.emplace_back("Link", "<" + next + ">; rel=\"next\"");
    }
    return answer;
  }

  std::optional<HubAnswer> resolve(const std::string& repo, const std::string& path, const HubRequest& request) {
    const auto found = repos.find(repo);
    if (found == repos.end() || !found->second.contains(path)) {
      HubAnswer missing;
      missing.status = 404;
      missing.contentType = "text/plain";
      missing.body = "Entry not found";
      return missing;
    }
    HubFile& file = found->second.at(path);
    const std::string etag = file.options.etag.empty() ? strongTagFor(file.content) : file.options.etag;
    HubAnswer answer;
    answer.contentType = file.options.contentType;
    if (file.options.sendETag) answer.headers.emplace_back("ETag", etag);
    if (file.options.sendLastModified) answer.headers.emplace_back("Last-Modified", file.options.lastModified);
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    std::size_t start = 0;
    bool ranged = false;
    if (auto range = request.header("Range"); range && range->rfind("bytes=", 0) == 0) {
      const auto ifRange = request.header("If-Range");
      const bool validatorMatches = !ifRange || file.options.ignoreIfRange ||
                                    (file.options.sendETag && *ifRange == etag) ||
                                    (file.options.sendLastModified && *ifRange == file.options.lastModified);
      if (validatorMatches) {
        start = std::stoul(range->substr(6));
        ranged = true;
      }
    }
    const std::size_t total = file.content.size();
    if (ranged && start >= total) {
      answer.status = 416;
      answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
      return answer;
    }
    if (ranged) {
      answer.status = 206;
      answer.headers.emplace_back("Content-Range",
                                  "bytes " + std::to_string(start) + "-" + std::to_string(total - 1) + "/" +
                                      std::to_string(total));
    }
    answer.body = file.content.substr(start);
    if (!file.disruptions.empty()) {
      const HubDisruption disruption = file.disruptions.front();
      file.disruptions.pop_front();
      if (disruption.kind == HubDisruption::Kind::cut) {
        answer.cutAfter = disruption.afterBytes;
      } else {
        answer.stallAfter = disruption.afterBytes;
        answer.stallFor = disruption.stallFor;
      }
    }
    return answer;
  }
};

FixtureHub::FixtureHub() : impl_(std::make_unique<Impl>()) {
  auto& server = impl_->server;
  server.set_keep_alive_timeout(1);
  server.set_pre_routing_handler([this](const httplib::Request& raw, httplib::Response& response) {
    // The hub decides about ranges itself (If-Range, 416, changed files).
    const_cast<httplib::Request&>(raw).ranges.clear();
    HubRequest request;
    request.method = raw.method;
    request.target = raw.target;
    request.path = raw.path;
    for (const auto& [name, value] : raw.headers) request.headers.emplace_back(name, value);
    std::optional<HubAnswer> answer;
    std::function<HubAnswer(const HubRequest&)> handler;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->log.push_back(request);
      if (auto found = impl_->handlers.find(request.path); found != impl_->handlers.end()) {
        handler = found->second;
      } else if (auto script = impl_->scripts.find(request.path);
                 script != impl_->scripts.end() && !script->second.empty()) {
        answer = std::move(script->second.front());
        script->second.pop_front();
      } else {
        answer = impl_->route(request, raw);
      }
    }
    if (handler) answer = handler(request);
    if (!answer) {
      answer = HubAnswer{};
      answer->status = 404;
      answer->contentType = "text/plain";
      answer->body = "Not found";
    }
    impl_->send(*answer, response);
    return httplib::Server::HandlerResponse::Handled;
  });
  impl_->port = server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FixtureHub::~FixtureHub() {
  impl_->stopping = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FixtureHub::baseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int FixtureHub::port() const { return impl_->port; }

void FixtureHub::script(const std::string& path, std::vector<HubAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  auto& queue = impl_->scripts[path];
  for (auto& answer : answers) queue.push_back(std::move(answer));
}

void FixtureHub::handle(const std::string& path, std::function<HubAnswer(const HubRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[path] = std::move(handler);
}

void FixtureHub::addFile(const std::string& repo, const std::string& path, std::string content,
                         HubFileOptions options) {
  std::lock_guard lock(impl_->mutex);
  auto& file = impl_->repos[repo][path];
  file.content = std::move(content);
  file.options = std::move(options);
}

void FixtureHub::addFolder(const std::string& repo, const std::filesystem::path& root, const std::string& prefix) {
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string relative = std::filesystem::relative(item.path(), root).generic_string();
    addFile(repo, prefix.empty() ? relative : prefix + "/" + relative, std::move(content));
  }
}

void FixtureHub::disrupt(const std::string& repo, const std::string& path, std::vector<HubDisruption> disruptions) {
  std::lock_guard lock(impl_->mutex);
  auto& file = impl_->repos[repo][path];
  for (auto& disruption : disruptions) file.disruptions.push_back(disruption);
}

void FixtureHub::setListingPageSize(std::size_t entries) {
  std::lock_guard lock(impl_->mutex);
  impl_->pageSize = entries;
}

std::vector<HubRequest> FixtureHub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<HubRequest> FixtureHub::requestsTo(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<HubRequest> matching;
  for (const auto& request : impl_->log) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

void FixtureHub::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace test_support
