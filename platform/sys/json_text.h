#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// JSON text to and from nlohmann::json, compiled once in this library.
// Every unit that called nlohmann's parse or dump itself compiled its own copy
// of the lexer, parser or serializer, which dominated those units' build
// time; calling these instead keeps one copy. The behaviour is nlohmann's own:
// the same values, the same exceptions with the same messages and byte
// positions, the same output text.
namespace platform::sys {

// nlohmann::json::parse(text): throws nlohmann::json::parse_error on text
// that is not one JSON value.
[[nodiscard]] nlohmann::json parseJson(std::string_view text);

// nlohmann::json::parse(text, nullptr, false): a discarded value
// (is_discarded()) on text that is not one JSON value, no exception.
[[nodiscard]] nlohmann::json parseJsonOrDiscarded(std::string_view text);

// nlohmann::ordered_json::parse(text): objects keep their keys in the order
// of the text. Throws as parseJson does.
[[nodiscard]] nlohmann::ordered_json parseOrderedJson(std::string_view text);

// value.dump(indent, indentChar, ensureAscii, errorHandler). With the strict
// handler (the default) a string that is not UTF-8 throws
// nlohmann::json::type_error 316. The ordered_json overload keeps the
// value's key order; without it an ordered value would convert to
// nlohmann::json and print its keys sorted.
std::string dumpJson(const nlohmann::json& value, int indent = -1, char indentChar = ' ', bool ensureAscii = false,
                     nlohmann::json::error_handler_t errorHandler = nlohmann::json::error_handler_t::strict);
std::string dumpJson(const nlohmann::ordered_json& value, int indent = -1, char indentChar = ' ',
                     bool ensureAscii = false,
                     nlohmann::json::error_handler_t errorHandler = nlohmann::json::error_handler_t::strict);

}  // namespace platform::sys
