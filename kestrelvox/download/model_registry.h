#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/net/http_transfer.h"

namespace kestrelvox {

// The proxies the shared hub session uses.
struct ProxySettings {
  std::optional<platform::net::Proxy> http;
  std::optional<platform::net::Proxy> https;
  bool operator==(const ProxySettings&) const = default;
};

// Builds every address on the model hub. All addresses use the revision
// "main". The base address and the overrides are process-wide; set them
// before hub work starts.
struct ModelRegistry {
  class Error : public std::runtime_error {
   public:
    enum class Kind { invalidURL };
    static Error invalidURL(std::string text);
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

   private:
    Error(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
  };

  static constexpr std::string_view defaultBaseURL = "https://huggingface.co";

  // The programmatic override, else REGISTRY_URL, else MODEL_REGISTRY_URL,
  // else the default; read anew on every call, used unchanged.
  static std::string baseURL();
  // Takes precedence over everything from now on.
  static void setBaseURL(std::string url);

  // Repository path prefix -> replacement.
  static std::map<std::string, std::string> repoOverrides();
  static void setRepoOverrides(std::map<std::string, std::string> overrides);

  // Paths are joined as given; callers percent-encode them. Each throws
  // Error::invalidURL when the joined text is not a URL.
  static std::string resolveModel(std::string_view repo, std::string_view path);
  static std::string apiModels(std::string_view repo, std::string_view path);
  static std::string apiDatasets(std::string_view dataset, std::string_view path);
  static std::string resolveDataset(std::string_view dataset, std::string_view path);
  static std::string resolveDatasetBase(std::string_view dataset);

  // The repository path after the longest matching override.
  static std::string mapRepoPath(std::string_view repo);

  // From https_proxy and http_proxy (these two names only); nothing when
  // neither yields a proxy.
  static std::optional<ProxySettings> configureProxySettings();
  // One proxy value: a URL with a host and an explicit port. `type` is
  // "HTTPS" or "HTTP"; other types yield nothing.
  static std::optional<platform::net::Proxy> parseProxyURL(std::string_view value, std::string_view type);
};

}  // namespace kestrelvox
