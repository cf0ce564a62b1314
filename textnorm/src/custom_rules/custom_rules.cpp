#include "textnorm/src/custom_rules/custom_rules.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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
  // Bumped by every change, under the write lock.
  std::atomic<std::uint64_t> version{0};
};

// Each thread's copy of the table as of a version. Lookups run once per
// span of every sentence, so they read the shared version (a plain load that
// threads do not contend on) and take the read lock only to refresh the copy
// after a change, instead of taking it for every lookup.
struct Snapshot {
  std::uint64_t version = UINT64_MAX;
  std::vector<Rule> rules;
};

const std::vector<Rule>& currentRules(Table& t) {
  thread_local Snapshot snapshot;
  if (t.version.load(std::memory_order_acquire) != snapshot.version) {
    std::shared_lock guard(t.lock);
    snapshot.rules = t.rules;
    snapshot.version = t.version.load(std::memory_order_relaxed);
  }
  return snapshot.rules;
}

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
      t.version.fetch_add(1, std::memory_order_release);
      return;
    }
  }
  t.rules.push_back(Rule{std::move(key), std::move(value)});
  t.version.fetch_add(1, std::memory_order_release);
}

bool remove_rule(std::string_view spoken) {
  const std::string key = text::toLower(spoken);
  Table& t = table();
  std::unique_lock guard(t.lock);
  const auto before = t.rules.size();
  std::erase_if(t.rules, [&](const Rule& rule) { return rule.spoken == key; });
  t.version.fetch_add(1, std::memory_order_release);
  return t.rules.size() < before;
}

void clear_rules() {
  Table& t = table();
  std::unique_lock guard(t.lock);
  t.rules.clear();
  t.version.fetch_add(1, std::memory_order_release);
}

std::size_t rule_count() {
  Table& t = table();
  std::shared_lock guard(t.lock);
  return t.rules.size();
}

std::optional<std::string> parse(std::string_view input) {
  const std::vector<Rule>& rules = currentRules(table());
  if (rules.empty()) return std::nullopt;
  const std::string lowered = text::toLower(input);
  const std::string_view key = text::trim(lowered);
  for (const Rule& rule : rules) {
    if (rule.spoken == key) return rule.written;
  }
  return std::nullopt;
}

}  // namespace textnorm::custom_rules
