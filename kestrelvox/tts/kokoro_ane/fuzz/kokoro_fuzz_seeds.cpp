// Writes the seed corpora of the Kokoro fuzz targets: the kit's voice packs
// and vocabulary, and small Mandarin tables cut from the ones the build makes
// from Debian data.
#include <set>
#include <string>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_hmm_segmenter.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin_dict.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"
#include "platform/sys/files.h"
#include "test_support/fuzz/fuzz_input.h"
#include "test_support/kokoro/kokoro_files.h"
#include "test_support/kokoro/mandarin_tables.h"
#include "test_support/kokoro/synthetic_g2pw.h"

namespace {

using namespace kestrelvox;

std::string littleEndian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The records of "pinyin_single.bin" for the scalars of `text`.
std::string singlesFor(const MandarinPinyinDict::Singles& all, std::string_view text) {
  std::set<char32_t> scalars;
  for (char32_t scalar : unicodeScalars(text)) scalars.insert(scalar);
  std::string out;
  for (char32_t scalar : scalars) {
    const auto found = all.find(static_cast<std::uint32_t>(scalar));
    if (found == all.end()) continue;
    out += littleEndian(found->first, 4) + static_cast<char>(found->second.size());
    for (const std::string& reading : found->second) out += static_cast<char>(reading.size()) + reading;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto root = test_support::fuzz::corpusRoot(argc, argv);
  namespace kokoro = test_support::kokoro;

  const test_support::fuzz::SeedFolder assets(root, "kokoro_assets_fuzzer");
  assets.add(0, "voice-pack", kokoro::binaryVoicePack());
  assets.add(0, "voice-pack-short", kokoro::binaryVoicePack().substr(0, 1024));
  assets.add(1, "voice-pack-json", kokoro::jsonVoicePack());
  assets.add(2, "vocab", kokoro::vocabJson({{"h", 1}, {"\xC9\x99", 2}, {"l", 3}, {"o\xCA\x8A", 4}, {" ", 16}}));

  const std::string text =
      "\xE9\x93\xB6\xE8\xA1\x8C\xE8\xA1\x8C\xE9\x95\xBF\xE8\xAF\xB4\xE4\xBA\x86\xE9\x95\xBF\xE5\x9F\x8E\xE5\xBE\x88"
      "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x8C\x97\xE4\xBA\xAC";  // 银行行长说了长城很你好北京
  const auto tables = kokoro::mandarinTablesDir();
  const std::string phrases = platform::sys::readFile(tables / KokoroAneConstants::g2pPinyinPhrasesFile);
  const auto singles =
      MandarinPinyinDict::parseSingles(platform::sys::readFile(tables / KokoroAneConstants::g2pPinyinSingleFile));
  const MandarinHmmTables hmm = MandarinHmmTables::load(tables);
  MandarinHmmTables::Emissions emit;
  for (char32_t scalar : unicodeScalars(text)) {
    if (const auto found = hmm.emit().find(scalar); found != hmm.emit().end()) emit.emplace(scalar, found->second);
  }
  const MandarinHmmTables::Encoded encoded = MandarinHmmTables(hmm.start(), hmm.trans(), emit).encoded();

  const test_support::fuzz::SeedFolder mandarin(root, "mandarin_tables_fuzzer");
  mandarin.add(0, "singles", singlesFor(singles, text));
  mandarin.add(1, "phrases", phrases);
  mandarin.add(2, "hmm-start", encoded.start);
  mandarin.add(3, "hmm-trans", encoded.trans);
  mandarin.add(4, "hmm-emit", encoded.emit);
  mandarin.add(5, "custom-lexicon",
               "# \xE8\xAF\x8D\n\xE5\x8C\x97\xE4\xBA\xAC bei3 jing1\r\n"
               "\xE8\xA1\x8C\xE9\x95\xBF @\xE3\x84\x8F\xE3\x84\xA4" "2 zhang3\n");  // 北京, 行长 @ㄏㄤ2
  mandarin.add(6, "g2pw-vocab", kokoro::SyntheticG2pw::vocabText());
  mandarin.add(7, "polyphonic-chars", kokoro::SyntheticG2pw::polyphonicCharsText());
  return 0;
}
