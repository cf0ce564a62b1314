#pragma once

#include <optional>
#include <string>
#include <string_view>

// E-mail and web addresses, domains, network addresses and slash-joined
// words to the words a synthesizer reads aloud.
namespace textnorm::tn::en::electronic {

std::optional<std::string> parse(std::string_view text);
std::optional<std::string> parse_email(std::string_view text);
bool is_bare_domain(std::string_view text);
std::string render_domain_path(std::string_view text, bool addressMode);
std::string render_remainder(std::string_view text, bool addressMode);
std::string render_label(std::string_view label, bool addressMode, bool topLevel);
std::string case_word(std::string_view word, bool addressMode, bool topLevel);
std::string_view digit_word(char c);

}  // namespace textnorm::tn::en::electronic
