#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin_dict.h"

#include <algorithm>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_bytes.h"
#include "platform/sys/files.h"

namespace kestrelvox {

namespace {

// The k readings that start at `p`; `p` ends after them. `what` is
// "singles" or "phrases".
std::vector<std::string> readReadings(std::string_view data, std::size_t& p, std::size_t k, const std::string& what) {
  std::vector<std::string> readings;
  readings.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    if (p >= data.size()) throw MandarinPinyinDict::LoadError(what + " pinyin");
    const std::size_t length = kokoro_bytes::u8(data, p);
    if (length > data.size() - p - 1) throw MandarinPinyinDict::LoadError(what + " pinyin payload");
    const std::string_view reading = data.substr(p + 1, length);
    if (!isValidUtf8(reading)) throw MandarinPinyinDict::LoadError(what + " pinyin utf8");
    readings.emplace_back(reading);
    p += 1 + length;
  }
  return readings;
}

}  // namespace

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view data) {
  Singles singles;
  std::size_t o = 0;
  while (o < data.size()) {
    if (data.size() - o < 5) throw LoadError("singles");
    const std::uint32_t scalar = kokoro_bytes::u32(data, o);
    const std::size_t k = kokoro_bytes::u8(data, o + 4);
    std::size_t p = o + 5;
    singles.insert_or_assign(scalar, readReadings(data, p, k, "singles"));
    o = p;
  }
  return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view data) {
  Phrases phrases;
  std::size_t o = 0;
  while (o < data.size()) {
    if (data.size() - o < 3) throw LoadError("phrases");
    const std::size_t keyLength = kokoro_bytes::u16(data, o);
    // The key and the count byte after it.
    if (keyLength + 1 > data.size() - o - 2) throw LoadError("phrases payload");
    const std::string_view key = data.substr(o + 2, keyLength);
    if (!isValidUtf8(key)) throw LoadError("phrases utf8");
    const std::size_t k = kokoro_bytes::u8(data, o + 2 + keyLength);
    std::size_t p = o + 3 + keyLength;
    phrases.insert_or_assign(normalizeNFC(key), readReadings(data, p, k, "phrases"));
    o = p;
  }
  return phrases;
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles) {
  auto tables = std::make_shared<Tables>();
  tables->phrases.reserve(phrases.size());
  for (auto& [key, readings] : phrases) {
    std::string normalized = normalizeNFC(key);
    tables->maxPhraseCharCount = std::max(tables->maxPhraseCharCount, static_cast<int>(graphemeCount(normalized)));
    tables->phrases.insert_or_assign(std::move(normalized), std::move(readings));
  }
  tables->singles = std::move(singles);
  tables_ = std::move(tables);
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesFile,
                                            const std::filesystem::path& phrasesFile) {
  Singles singles = parseSingles(platform::sys::readFile(singlesFile));
  Phrases phrases = parsePhrases(platform::sys::readFile(phrasesFile));
  return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace kestrelvox
