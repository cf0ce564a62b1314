#pragma once

#include <optional>
#include <string>
#include <string_view>

// Model names, codes and serial numbers (*R2-D2* → *R two-D two*); sentence
// spans only.
namespace textnorm::tn::en::serial {

std::optional<std::string> parse(std::string_view text);
// Appends one segment's spoken form; false when it cannot be spoken.
bool render_segment(std::string_view segment, std::string& output);

}  // namespace textnorm::tn::en::serial
