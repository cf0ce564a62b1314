#include "kestrelvox/tts/shared/nemo_text_normalizer.h"

#include <array>
#include <utility>

#include "textnorm/include/text_calls.h"
#include "textnorm/include/textnorm.h"

namespace kestrelvox {

namespace {

constexpr std::array<std::pair<NemoTextNormalizer::Language, std::string_view>, 7> kCodes{{
    {NemoTextNormalizer::Language::english, "en"},
    {NemoTextNormalizer::Language::mandarin, "zh"},
    {NemoTextNormalizer::Language::japanese, "ja"},
    {NemoTextNormalizer::Language::french, "fr"},
    {NemoTextNormalizer::Language::spanish, "es"},
    {NemoTextNormalizer::Language::german, "de"},
    {NemoTextNormalizer::Language::hindi, "hi"},
}};

}  // namespace

std::string_view NemoTextNormalizer::toString(Language language) {
  for (const auto& [value, code] : kCodes) {
    if (value == language) return code;
  }
  return {};
}

std::optional<NemoTextNormalizer::Language> NemoTextNormalizer::fromString(std::string_view code) {
  for (const auto& [value, name] : kCodes) {
    if (name == code) return value;
  }
  return std::nullopt;
}

std::string NemoTextNormalizer::normalize(std::string_view text, Language language) {
  const std::string code(toString(language));
  return textnorm::callWithText(text, [&](const char* input) { return nemo_tn_fst(input, code.c_str()); });
}

}  // namespace kestrelvox
