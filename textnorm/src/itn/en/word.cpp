#include "textnorm/src/itn/en/word.h"

#include "textnorm/src/itn/en/cardinal.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::word {

std::optional<std::string> parse(std::string_view input) {
  const auto words = text::splitWhiteSpace(input);
  if (words.size() >= 2) {
    bool letters = true;
    for (std::size_t i = 0; i + 1 < words.size() && letters; ++i) {
      letters = words[i].size() == 1 && text::isAsciiLetter(words[i][0]);
    }
    if (letters) {
      if (const auto number = cardinal::words_to_number(words.back())) {
        std::string out;
        for (std::size_t i = 0; i + 1 < words.size(); ++i) out += words[i];
        out += text::toDecimal(*number);
        return out;
      }
    }
  }
  if (input.size() > 1 && text::isAsciiPunctuation(input.back())) {
    const auto number = cardinal::parse_with_reading(input.substr(0, input.size() - 1), cardinal::words_to_number);
    if (number) {
      std::string out = *number;
      out.push_back(' ');
      out.push_back(input.back());
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace textnorm::itn::en::word
