#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Spoken clock times (*quarter to five p m* → *04:45 p.m.*).
namespace textnorm::itn::en::time {

std::optional<std::string> parse(std::string_view text);
// Two-digit hour ":" two-digit minute, then the marker and the zone when set.
std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view marker, std::string_view zone);

}  // namespace textnorm::itn::en::time
