#include "kestrelvox/asr/shared/vocabulary_file.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/sys/json_text.h"

namespace kestrelvox::vocabulary_file {
namespace {

// A decimal integer with an optional sign and nothing else around it.
std::optional<int> decimalId(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty() || key.front() == '+') return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

}  // namespace

Parsed parse(std::string_view bytes) {
  Parsed parsed;
  const nlohmann::json document = platform::sys::parseJsonOrDiscarded(bytes);
  if (document.is_discarded()) {
    parsed.status = Status::notJson;
    parsed.failure = "the data is not valid JSON";
    return parsed;
  }
  if (document.is_array()) {
    parsed.table.reserve(document.size());
    for (std::size_t i = 0; i < document.size(); ++i) {
      if (!document[i].is_string()) {
        parsed.status = Status::unexpectedShape;
        parsed.failure = "element " + std::to_string(i) + " is not a string";
        parsed.table.clear();
        return parsed;
      }
      parsed.table.emplace(static_cast<int>(i), document[i].get<std::string>());
    }
    return parsed;
  }
  if (document.is_object()) {
    parsed.table.reserve(document.size());
    for (const auto& [key, value] : document.items()) {
      if (!value.is_string()) {
        parsed.status = Status::unexpectedShape;
        parsed.failure = "the value of \"" + key + "\" is not a string";
        parsed.table.clear();
        return parsed;
      }
      if (const auto id = decimalId(key)) parsed.table.insert_or_assign(*id, value.get<std::string>());
    }
    return parsed;
  }
  parsed.status = Status::notJson;
  parsed.failure = "the top-level value is neither an array nor an object";
  return parsed;
}

}  // namespace kestrelvox::vocabulary_file
