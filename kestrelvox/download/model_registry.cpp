#include "kestrelvox/download/model_registry.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "platform/net/url.h"

namespace kestrelvox {
namespace {

struct RegistryState {
  std::mutex mutex;
  std::optional<std::string> customBaseURL;
  std::map<std::string, std::string> repoOverrides;
};

RegistryState& state() {
  static RegistryState instance;
  return instance;
}

const AppLogger& registryLogger() {
  static const AppLogger instance("ModelRegistry");
  return instance;
}

std::string checked(std::string text) {
  if (!platform::net::Url::parse(text)) throw ModelRegistry::Error::invalidURL(text);
  return text;
}

std::string utf8Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) joined += part;
  return joined;
}

std::size_t characterCount(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

ModelRegistry::Error::Error(Kind kind, std::string text)
    : std::runtime_error("Invalid URL construction: " + text), kind_(kind), text_(std::move(text)) {}

ModelRegistry::Error ModelRegistry::Error::invalidURL(std::string text) { return Error(Kind::invalidURL, std::move(text)); }

std::string ModelRegistry::baseURL() {
  {
    std::lock_guard lock(state().mutex);
    if (state().customBaseURL) return *state().customBaseURL;
  }
  if (const char* value = std::getenv("REGISTRY_URL")) return value;
  if (const char* value = std::getenv("MODEL_REGISTRY_URL")) return value;
  return std::string(defaultBaseURL);
}

void ModelRegistry::setBaseURL(std::string url) {
  std::lock_guard lock(state().mutex);
  state().customBaseURL = std::move(url);
}

std::map<std::string, std::string> ModelRegistry::repoOverrides() {
  std::lock_guard lock(state().mutex);
  return state().repoOverrides;
}

void ModelRegistry::setRepoOverrides(std::map<std::string, std::string> overrides) {
  std::lock_guard lock(state().mutex);
  state().repoOverrides = std::move(overrides);
}

std::string ModelRegistry::mapRepoPath(std::string_view repo) {
  const auto overrides = repoOverrides();
  if (overrides.empty()) return std::string(repo);
  std::vector<std::pair<std::string, std::string>> byLength(overrides.begin(), overrides.end());
  std::stable_sort(byLength.begin(), byLength.end(), [](const auto& a, const auto& b) {
    return characterCount(a.first) > characterCount(b.first);
  });
  for (const auto& [key, replacement] : byLength) {
    if (repo == key) return replacement;
    if (repo.size() > key.size() && repo.substr(0, key.size()) == key && repo[key.size()] == '/') {
      return replacement + std::string(repo.substr(key.size()));
    }
  }
  return std::string(repo);
}

std::string ModelRegistry::resolveModel(std::string_view repo, std::string_view path) {
  return checked(utf8Join({baseURL(), "/", mapRepoPath(repo), "/resolve/main/", path}));
}

std::string ModelRegistry::apiModels(std::string_view repo, std::string_view path) {
  return checked(utf8Join({baseURL(), "/api/models/", mapRepoPath(repo), "/", path}));
}

std::string ModelRegistry::apiDatasets(std::string_view dataset, std::string_view path) {
  return checked(utf8Join({baseURL(), "/api/datasets/", dataset, "/", path}));
}

std::string ModelRegistry::resolveDataset(std::string_view dataset, std::string_view path) {
  return checked(utf8Join({baseURL(), "/datasets/", dataset, "/resolve/main/", path}));
}

std::string ModelRegistry::resolveDatasetBase(std::string_view dataset) {
  return utf8Join({baseURL(), "/datasets/", dataset, "/resolve/main"});
}

std::optional<ProxySettings> ModelRegistry::configureProxySettings() {
  ProxySettings settings;
  if (const char* value = std::getenv("https_proxy")) settings.https = parseProxyURL(value, "HTTPS");
  if (const char* value = std::getenv("http_proxy")) settings.http = parseProxyURL(value, "HTTP");
  if (!settings.https && !settings.http) return std::nullopt;
  return settings;
}

std::optional<platform::net::Proxy> ModelRegistry::parseProxyURL(std::string_view value, std::string_view type) {
  const auto url = platform::net::Url::parse(value);
  if (!url || url->host.empty() || !url->explicitPort) {
    registryLogger().warning("Invalid " + std::string(type) + " proxy URL: " + std::string(value));
    return std::nullopt;
  }
  if (type != "HTTPS" && type != "HTTP") return std::nullopt;
  registryLogger().info("Configured " + std::string(type) + " proxy: " + url->host + ":" +
                        std::to_string(*url->explicitPort));
  return platform::net::Proxy{url->host, *url->explicitPort};
}

}  // namespace kestrelvox
