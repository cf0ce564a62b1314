#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrelvox {

// One recognised element of the markup subset.
struct SSMLParsedTag {
  struct Phoneme {
    std::string alphabet;
    std::string ph;
    std::string content;
    bool operator==(const Phoneme&) const = default;
  };
  struct Sub {
    std::string alias;
    std::string content;
    bool operator==(const Sub&) const = default;
  };
  struct SayAs {
    std::string interpretAs;
    std::optional<std::string> format;
    std::string content;
    bool operator==(const SayAs&) const = default;
  };
  using TagType = std::variant<Phoneme, Sub, SayAs>;

  // Byte offsets into the UTF-8 input: the whole element, from its "<" to
  // the end of its closing tag.
  struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const Range&) const = default;
  };

  TagType type;
  Range range;
  bool operator==(const SSMLParsedTag&) const = default;
};

// The pronunciation of one word of the plain text.
struct TtsPhoneticOverride {
  std::int64_t wordIndex = 0;             // words of the plain text before this one
  std::vector<std::string> tokens;        // the value split at blanks
  std::vector<std::string> scalarTokens;  // the value's code points, one text each
  std::string raw;                        // the value as written
  std::string word;                       // the element's content, trimmed
  bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
  std::string text;
  std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending by word index
  bool operator==(const SSMLProcessingResult&) const = default;
};

}  // namespace kestrelvox
