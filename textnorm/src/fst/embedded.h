#pragma once

#include <cstddef>

// The grammar set compiled into the library: one gzip member per grammar,
// written at build time by textnorm/grammars' builder.
namespace textnorm::fst::embedded {

struct Member {
  const char* name;  // the member's file name, "en_classify.fst", ...
  const unsigned char* data;
  std::size_t size;
};

inline constexpr std::size_t kMemberCount = 16;
// In the order en classify, verbalize, post-process; de, es, fr classify,
// verbalize; hi classify, verbalize, post-process; ja, zh classify, verbalize.
extern const Member kMembers[kMemberCount];

}  // namespace textnorm::fst::embedded
