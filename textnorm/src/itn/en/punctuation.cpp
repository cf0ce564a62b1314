#include "textnorm/src/itn/en/punctuation.h"

#include <unordered_map>

#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::punctuation {

namespace {

const std::unordered_map<std::string_view, std::string_view>& names() {
  static const std::unordered_map<std::string_view, std::string_view> table{
      {"exclamation point", "!"}, {"exclamation mark", "!"},   {"question mark", "?"},
      {"open parenthesis", "("},  {"close parenthesis", ")"},  {"left parenthesis", "("},
      {"right parenthesis", ")"}, {"open bracket", "["},       {"close bracket", "]"},
      {"left bracket", "["},      {"right bracket", "]"},      {"open brace", "{"},
      {"close brace", "}"},       {"left brace", "{"},         {"right brace", "}"},
      {"double quote", "\""},     {"single quote", "'"},       {"forward slash", "/"},
      {"back slash", "\\"},       {"period", "."},             {"dot", "."},
      {"comma", ","},             {"colon", ":"},              {"semicolon", ";"},
      {"hyphen", "-"},            {"dash", "-"},               {"ellipsis", "..."},
      {"ampersand", "&"},         {"asterisk", "*"},           {"at sign", "@"},
      {"hash", "#"},              {"percent", "%"},            {"plus", "+"},
      {"equals", "="},            {"tilde", "~"},              {"underscore", "_"},
      {"pipe", "|"},              {"slash", "/"},
  };
  return table;
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
  const std::string lower = text::toLower(input);
  const auto it = names().find(text::trim(lower));
  if (it == names().end()) return std::nullopt;
  return std::string(it->second);
}

}  // namespace textnorm::itn::en::punctuation
