#include "platform/sys/json_text.h"

namespace platform::sys {

nlohmann::json parseJson(std::string_view text) { return nlohmann::json::parse(text); }

nlohmann::json parseJsonOrDiscarded(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

nlohmann::ordered_json parseOrderedJson(std::string_view text) { return nlohmann::ordered_json::parse(text); }

std::string dumpJson(const nlohmann::json& value, int indent, char indentChar, bool ensureAscii,
                     nlohmann::json::error_handler_t errorHandler) {
  return value.dump(indent, indentChar, ensureAscii, errorHandler);
}

std::string dumpJson(const nlohmann::ordered_json& value, int indent, char indentChar, bool ensureAscii,
                     nlohmann::json::error_handler_t errorHandler) {
  return value.dump(indent, indentChar, ensureAscii, errorHandler);
}

}  // namespace platform::sys
