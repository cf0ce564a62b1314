#include "textnorm/src/tn/en/whitelist.h"

#include <unordered_map>

#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::whitelist {

namespace {

const std::unordered_map<std::string_view, std::string_view>& entries() {
  static const std::unordered_map<std::string_view, std::string_view> table{
      {"Dr.", "doctor"},       {"Dr", "doctor"},          {"Mrs.", "misses"},         {"Mrs", "misses"},
      {"Mr.", "mister"},       {"Mr", "mister"},          {"Ms.", "miss"},            {"Ms", "miss"},
      {"St.", "saint"},        {"St", "saint"},           {"Prof.", "professor"},     {"Jr.", "junior"},
      {"Sr.", "senior"},       {"Gen.", "general"},       {"Gov.", "governor"},       {"Sgt.", "sergeant"},
      {"Capt.", "captain"},    {"Lt.", "lieutenant"},     {"Rev.", "reverend"},       {"e.g.", "for example"},
      {"i.e.", "that is"},     {"etc.", "et cetera"},     {"vs.", "versus"},          {"vs", "versus"},
      {"ft.", "feet"},         {"in.", "inches"},         {"oz.", "ounces"},          {"lb.", "pounds"},
      {"lbs.", "pounds"},      {"Ave.", "avenue"},        {"Blvd.", "boulevard"},     {"Dept.", "department"},
      {"Inc.", "incorporated"}, {"Corp.", "corporation"}, {"Ltd.", "limited"},        {"Co.", "company"},
      {"No.", "number"},       {"approx.", "approximately"}, {"tv", "TV"},          {"ssn", "SSN"},
      {"401(k)", "four oh one k"}};
  return table;
}

}  // namespace

std::optional<std::string> merge_initials(std::string_view text) {
  std::string letters;
  std::size_t pieces = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.' && text[i] != ' ') continue;
    const std::string_view piece = text.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    if (piece.size() != 1 || !text::isAsciiUpper(piece[0])) return std::nullopt;
    letters.push_back(piece[0]);
    ++pieces;
  }
  if (pieces < 2) return std::nullopt;
  return letters;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  const auto it = entries().find(trimmed);
  if (it != entries().end()) return std::string(it->second);
  if (trimmed.find('.') != std::string_view::npos) return merge_initials(trimmed);
  return std::nullopt;
}

}  // namespace textnorm::tn::en::whitelist
