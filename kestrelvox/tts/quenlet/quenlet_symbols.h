#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The vocabulary of the Quenlet encoder: 178 Unicode scalars whose ids are
// their positions, the pad "_" (id 0) doubling as the blank between
// symbols.
namespace kestrelvox::QuenletSymbols {

// The pad, the 16 punctuation marks and the space, "A"–"Z", "a"–"z", then
// 109 IPA letters, marks and arrows. The apostrophe stands twice (174 and
// 176); the later id is the one produced.
const std::u32string& symbols();

// The ids of the text's scalars, in order, taken scalar by scalar with
// nothing decomposed; scalars outside the table are left out.
std::vector<std::int32_t> sequence(std::string_view text);

// 0, t1, 0, t2, …, 0, tn, 0; a single 0 for no ids.
std::vector<std::int32_t> intersperse(std::span<const std::int32_t> ids);

}  // namespace kestrelvox::QuenletSymbols
