#include "textnorm/src/tn/en/address.h"

#include <unordered_map>
#include <vector>

#include "textnorm/src/tn/en/date.h"
#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/tn/en/ordinal.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::address {

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

const Table& suffixes() {
  static const Table table{{"st", "Street"},   {"ave", "Avenue"},  {"blvd", "Boulevard"}, {"rd", "Road"},
                           {"dr", "Drive"},    {"ln", "Lane"},     {"ct", "Court"},       {"pl", "Place"},
                           {"ter", "Terrace"}, {"cir", "Circle"},  {"way", "Way"},        {"pkwy", "Parkway"},
                           {"hwy", "Highway"}, {"expy", "Expressway"}, {"sq", "Square"}, {"trl", "Trail"}};
  return table;
}

const Table& directionals() {
  static const Table table{{"N", "North"},     {"S", "South"},     {"E", "East"},      {"W", "West"},
                           {"NE", "Northeast"}, {"NW", "Northwest"}, {"SE", "Southeast"}, {"SW", "Southwest"}};
  return table;
}

const Table& states() {
  static const Table table{
      {"AL", "Alabama"},        {"AK", "Alaska"},        {"AZ", "Arizona"},       {"AR", "Arkansas"},
      {"CA", "California"},     {"CO", "Colorado"},      {"CT", "Connecticut"},   {"DE", "Delaware"},
      {"FL", "Florida"},        {"GA", "Georgia"},       {"HI", "Hawaii"},        {"ID", "Idaho"},
      {"IL", "Illinois"},       {"IN", "Indiana"},       {"IA", "Iowa"},          {"KS", "Kansas"},
      {"KY", "Kentucky"},       {"LA", "Louisiana"},     {"ME", "Maine"},         {"MD", "Maryland"},
      {"MA", "Massachusetts"},  {"MI", "Michigan"},      {"MN", "Minnesota"},     {"MS", "Mississippi"},
      {"MO", "Missouri"},       {"MT", "Montana"},       {"NE", "Nebraska"},      {"NV", "Nevada"},
      {"NH", "New Hampshire"},  {"NJ", "New Jersey"},    {"NM", "New Mexico"},    {"NY", "New York"},
      {"NC", "North Carolina"}, {"ND", "North Dakota"},  {"OH", "Ohio"},          {"OK", "Oklahoma"},
      {"OR", "Oregon"},         {"PA", "Pennsylvania"},  {"RI", "Rhode Island"},  {"SC", "South Carolina"},
      {"SD", "South Dakota"},   {"TN", "Tennessee"},     {"TX", "Texas"},         {"UT", "Utah"},
      {"VT", "Vermont"},        {"VA", "Virginia"},      {"WA", "Washington"},    {"WV", "West Virginia"},
      {"WI", "Wisconsin"},      {"WY", "Wyoming"}};
  return table;
}

std::optional<std::string_view> lookup(const Table& table, std::string_view key) {
  const auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = text::asciiLower(c);
  return out;
}

}  // namespace

std::string read_house_number(std::uint32_t n) {
  const std::string year = date::verbalize_year(n);
  std::string out;
  std::size_t start = 0;
  while (start <= year.size()) {
    const std::size_t space = year.find(' ', start);
    const std::string_view word =
        std::string_view(year).substr(start, space == std::string::npos ? std::string::npos : space - start);
    if (!out.empty()) out.push_back(' ');
    out += word == "oh" ? std::string_view("zero") : word;
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return out;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.empty() || !text::isAsciiAlnum(s.back())) return std::nullopt;
  std::string spaced;
  spaced.reserve(s.size() + 8);
  for (char c : s) {
    if (c == ',') {
      spaced += " , ";
    } else {
      spaced.push_back(c);
    }
  }
  const auto words = text::splitWhiteSpace(spaced);
  if (words.size() < 2) return std::nullopt;
  if (!text::isAllDigits(words[0])) return std::nullopt;
  const auto number = text::parseDigits64(words[0]);
  if (!number || *number > 0xFFFFFFFFLL) return std::nullopt;
  std::vector<std::string> items{read_house_number(static_cast<std::uint32_t>(*number))};
  std::size_t i = 1;
  if (const auto direction = lookup(directionals(), words[1])) {
    items.emplace_back(*direction);
    i = 2;
  }
  bool suffixFound = false;
  for (; i < words.size(); ++i) {
    if (words[i] == ",") return std::nullopt;
    if (const auto suffix = lookup(suffixes(), asciiLowercased(words[i]))) {
      items.emplace_back(*suffix);
      suffixFound = true;
      ++i;
      break;
    }
    if (auto ordinal = ordinal::parse(words[i])) {
      items.push_back(std::move(*ordinal));
    } else {
      items.emplace_back(words[i]);
    }
  }
  if (!suffixFound) return std::nullopt;
  if (i < words.size() && words[i] != ",") return std::nullopt;
  for (; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (const auto state = lookup(states(), word)) {
      items.emplace_back(*state);
    } else if (word.size() == 5 && text::isAllDigits(word)) {
      items.push_back(spell_digits(word));
    } else {
      items.emplace_back(word);
    }
  }
  std::string out;
  for (const std::string& item : items) {
    if (item != "," && !out.empty()) out.push_back(' ');
    out += item;
  }
  return out;
}

}  // namespace textnorm::tn::en::address
