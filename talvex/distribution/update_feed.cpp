#include "talvex/distribution/update_feed.h"

#include <nlohmann/json.hpp>

#include "platform/sys/json_text.h"
#include "talvex/distribution/updater_error.h"

namespace talvex {
namespace {

using nlohmann::json;

[[noreturn]] void invalid(const std::string& why) {
  throw UpdaterError(UpdaterError::Code::invalidFeed, "The update feed is invalid: " + why);
}

std::string itemName(std::size_t index) { return "item " + std::to_string(index + 1); }

std::string requiredText(const json& item, std::size_t index, const char* key) {
  const auto found = item.find(key);
  if (found == item.end()) invalid(itemName(index) + " has no \"" + key + "\".");
  if (!found->is_string()) invalid(itemName(index) + " has a \"" + key + "\" that is not text.");
  return found->get<std::string>();
}

}  // namespace

std::vector<UpdateItem> parseUpdateFeed(std::string_view text) {
  const json document = platform::sys::parseJsonOrDiscarded(text);
  if (document.is_discarded()) invalid("it is not JSON.");
  if (!document.is_object()) invalid("it is not a JSON object.");
  const auto list = document.find("items");
  if (list == document.end()) invalid("it has no \"items\".");
  if (!list->is_array()) invalid("\"items\" is not a list.");

  std::vector<UpdateItem> items;
  items.reserve(list->size());
  for (std::size_t index = 0; index < list->size(); ++index) {
    const json& entry = (*list)[index];
    if (!entry.is_object()) invalid(itemName(index) + " is not an object.");
    UpdateItem item;
    item.version = requiredText(entry, index, "version");
    if (!BuildNumber::parse(item.version)) invalid(itemName(index) + " has a \"version\" that is not a build number.");
    item.shortVersion = requiredText(entry, index, "shortVersion");
    item.url = requiredText(entry, index, "url");

    const auto length = entry.find("length");
    if (length == entry.end()) invalid(itemName(index) + " has no \"length\".");
    // The parser keeps non-negative whole numbers as unsigned; -1, 1.5 and 1e3 are refused here.
    if (!length->is_number_unsigned()) {
      invalid(itemName(index) + " has a \"length\" that is not a whole number of bytes.");
    }
    const auto bytes = length->get<std::uint64_t>();
    if (bytes == 0 || bytes > kMaximumUpdateBytes) {
      invalid(itemName(index) + " has a \"length\" outside 1 to " + std::to_string(kMaximumUpdateBytes) + " bytes.");
    }
    item.length = bytes;

    if (const auto signature = entry.find("edSignature"); signature != entry.end()) {
      if (!signature->is_string()) invalid(itemName(index) + " has an \"edSignature\" that is not text.");
      item.edSignature = signature->get<std::string>();
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<UpdateItem> chooseUpdate(const std::vector<UpdateItem>& items, const BuildNumber& currentBuild) {
  const UpdateItem* best = nullptr;
  std::optional<BuildNumber> bestBuild;
  for (const UpdateItem& item : items) {
    const auto build = BuildNumber::parse(item.version);
    if (!build || *build <= currentBuild) continue;
    if (!bestBuild || *build > *bestBuild) {
      best = &item;
      bestBuild = build;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace talvex
