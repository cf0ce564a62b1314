#include "textnorm/src/custom_rules/custom_rules.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "textnorm/src/text/utf8.h"

namespace textnorm::custom_rules {

namespace {

struct Rule {
  std::string spoken;
  std::string written;
};

struct Table {
  std::shared_mutex lock;
  std::vector<Rule> rules;
};

Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

void add_rule(std::string_view spoken, std::string_view written) {
  std::string key = text::toLower(spoken);
  std::string value(written);
  Table& t = table();
  std::unique_lock guard(t.lock);
  for (Rule& rule : t.rules) {
    if (rule.spoken == key) {
      rule.written = std::move(value);
      return;
    }
  }
  t.rules.push_back(Rule{std::move(key), std::move(value)});
}

bool remove_rule(std::string_view spoken) {
  const std::string key = text::toLower(spoken);
  Table& t = table();
  std::unique_lock guard(t.lock);
  const auto before = t.rules.size();
  std::erase_if(t.rules, [&](const Rule& rule) { return rule.spoken == key; });
  return t.rules.size() < before;
}

void clear_rules() {
  Table& t = table();
  std::unique_lock guard(t.lock);
  t.rules.clear();
}

std::size_t rule_count() {
  Table& t = table();
  std::shared_lock guard(t.lock);
  return t.rules.size();
}

std::optional<std::string> parse(std::string_view input) {
  const std::string lowered = text::toLower(input);
  const std::string_view key = text::trim(lowered);
  Table& t = table();
  std::shared_lock guard(t.lock);
  for (const Rule& rule : t.rules) {
    if (rule.spoken == key) return rule.written;
  }
  return std::nullopt;
}

}  // namespace textnorm::custom_rules
