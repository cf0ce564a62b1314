#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_text_cleaner.h"

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox::StyleTTS2TextCleaner {

const std::string_view ipaLetters =
    "\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7"
    "\u0257\u0256\u00F0\u02A4\u0259\u0258\u025A\u025B\u025C\u025D"
    "\u025E\u025F\u0284\u0261\u0260\u0262\u029B\u0266\u0267\u0127"
    "\u0265\u029C\u0268\u026A\u029D\u026D\u026C\u026B\u026E\u029F"
    "\u0271\u026F\u0270\u014B\u0273\u0272\u0274\u00F8\u0275\u0278"
    "\u03B8\u0153\u0276\u0298\u0279\u027A\u027E\u027B\u0280\u0281"
    "\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B\u2C71\u028C"
    "\u0263\u0264\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294"
    "\u02A1\u0295\u02A2\u01C0\u01C1\u01C2\u01C3\u02C8\u02CC\u02D0"
    "\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2\u02B7\u02E0\u02E4\u02DE"
    "\u2193\u2191\u2192\u2197\u2198'\u0329'\u1D7B";

const std::vector<std::string>& symbols() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> all{std::string(padSymbol)};
    for (const std::string_view part : {punctuation, letters, ipaLetters}) {
      for (std::string& character : graphemeClusters(part)) all.push_back(std::move(character));
    }
    return all;
  }();
  return table;
}

const std::unordered_map<std::string, std::int32_t>& dictionary() {
  static const std::unordered_map<std::string, std::int32_t> table = [] {
    std::unordered_map<std::string, std::int32_t> ids;
    const std::vector<std::string>& all = symbols();
    for (std::size_t i = 0; i < all.size(); ++i) ids[normalizeNFC(all[i])] = static_cast<std::int32_t>(i);
    return ids;
  }();
  return table;
}

std::size_t vocabularySize() { return symbols().size(); }

std::vector<std::int32_t> encode(std::string_view text, bool prependPad) {
  const auto& ids = dictionary();
  const std::vector<std::string> characters = graphemeClusters(text);
  std::vector<std::int32_t> encoded;
  encoded.reserve(characters.size() + (prependPad ? 1 : 0));
  if (prependPad) encoded.push_back(0);
  for (const std::string& character : characters) {
    // One ASCII byte is its own normal form.
    const auto found = character.size() == 1 ? ids.find(character) : ids.find(normalizeNFC(character));
    if (found != ids.end()) encoded.push_back(found->second);
  }
  return encoded;
}

}  // namespace kestrelvox::StyleTTS2TextCleaner
