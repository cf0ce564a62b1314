#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Written clock times to words (*3:45 pm EST* → *three forty five PM EST*).
namespace textnorm::tn::en::time {

std::optional<std::string> parse(std::string_view text);
std::optional<std::string> spell_colon_time(std::string_view text, bool marker);
std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool oclock);
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace textnorm::tn::en::time
