#include "talvex/core/language_catalog.h"

#include <algorithm>
#include <map>

#include "platform/lang/locale_names.h"

namespace talvex::LanguageCatalog {

std::string name(const std::string& identifier) {
  return platform::lang::englishDisplayName(identifier).value_or(identifier);
}

std::vector<LanguageOption> options(const std::vector<std::string>& identifiers) {
  std::vector<std::string> ids = identifiers;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::vector<std::string> names;
  names.reserve(ids.size());
  std::map<std::string, int> uses;
  for (const std::string& id : ids) {
    names.push_back(name(id));
    ++uses[names.back()];
  }
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (uses[names[i]] > 1) names[i] += " [" + ids[i] + "]";

  std::vector<LanguageOption> result;
  result.reserve(ids.size());
  for (std::size_t index : platform::lang::displayOrder(names)) result.push_back({.id = ids[index], .name = names[index]});
  return result;
}

}  // namespace talvex::LanguageCatalog
