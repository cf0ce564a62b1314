#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The process-wide table of spoken-to-written pairs that inverse
// normalization consults before every built-in tagger. Keys are stored
// lower-cased; lookups ignore letter case and surrounding white space.
namespace textnorm::custom_rules {

// Adds a rule, or replaces the written form of the rule with the same key
// (keeping its place).
void add_rule(std::string_view spoken, std::string_view written);
// Whether a rule was removed.
bool remove_rule(std::string_view spoken);
void clear_rules();
std::size_t rule_count();
// The tagger: the written form of the rule whose key is `text`.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::custom_rules
