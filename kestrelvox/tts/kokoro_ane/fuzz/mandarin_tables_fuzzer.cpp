// libFuzzer target: the Mandarin front end's downloaded tables and the
// user's custom lexicon, each read the way the engine reads it, then a few
// texts phonemized with them. The input's first byte chooses the file; the
// others are the tables built from Debian data (cut down to the texts'
// characters, so that each run stays short) and the polyphone kit's files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_custom_lexicon.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2p.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2pw.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_hmm_segmenter.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin_dict.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "platform/ml/model.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/fuzz/fuzz_input.h"
#include "test_support/kokoro/mandarin_tables.h"
#include "test_support/kokoro/synthetic_g2pw.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrelvox;

constexpr std::string_view kTexts[] = {
    "\xE9\x93\xB6\xE8\xA1\x8C\xE8\xA1\x8C\xE9\x95\xBF\xE8\xAF\xB4\xE4\xBA\x86\xEF\xBC\x8C\xE9\x95\xBF\xE5\x9F\x8E"
    "\xE5\xBE\x88\xE9\x95\xBF\xE3\x80\x82",  // 银行行长说了，长城很长。
    "\xE6\x88\x91\xE4\xBB\xAC\xE9\x87\x8D\xE6\x96\xB0\xE5\xBC\x80\xE5\xA7\x8B\xE4\xB8\xAD\xE6\x96\x87 2024 "
    "\xE5\xB9\xB4\xE7\x9A\x84\xE5\x8C\x97\xE4\xBA\xAC\xE8\x8A\xB1\xE5\x84\xBF",  // 我们重新开始中文 2024 年的北京花儿
    "\xE4\xBD\xA0\xE5\xA5\xBD ABC \xE4\xB8\x80\xE4\xB8\x8D\xE5\x92\x8C 3.5%",  // 你好 ABC 一不和 3.5%
};

enum Kind : std::size_t {
  singles,
  phrases,
  hmmStart,
  hmmTrans,
  hmmEmit,
  customLexicon,
  g2pwVocab,
  polyphonicChars,
  kindCount
};

struct Baseline {
  MandarinPinyinDict::Phrases phrases;
  MandarinPinyinDict::Singles singles;
  MandarinHmmTables::Encoded hmm;
  std::string vocab = test_support::kokoro::SyntheticG2pw::vocabText();
  std::string polyphones = test_support::kokoro::SyntheticG2pw::polyphonicCharsText();
  test_support::kokoro::SyntheticG2pw kit;
  test_support::TemporaryDirectory folder;
  std::optional<platform::ml::Model> g2pw;

  Baseline() {
    std::set<char32_t> used;
    for (std::string_view text : kTexts) {
      for (char32_t scalar : unicodeScalars(text)) used.insert(scalar);
    }
    const fs::path tables = test_support::kokoro::mandarinTablesDir();
    phrases = MandarinPinyinDict::parsePhrases(
        platform::sys::readFile(tables / KokoroAneConstants::g2pPinyinPhrasesFile));
    for (auto& [scalar, readings] :
         MandarinPinyinDict::parseSingles(platform::sys::readFile(tables / KokoroAneConstants::g2pPinyinSingleFile))) {
      if (used.count(static_cast<char32_t>(scalar))) singles.emplace(scalar, std::move(readings));
    }
    const MandarinHmmTables all = MandarinHmmTables::load(tables);
    MandarinHmmTables::Emissions emit;
    for (char32_t scalar : used) {
      if (const auto found = all.emit().find(scalar); found != all.emit().end()) emit.emplace(scalar, found->second);
    }
    hmm = MandarinHmmTables(all.start(), all.trans(), std::move(emit)).encoded();

    kit.program().setRecordCalls(false);
    kit.setLabel("\xE8\xA1\x8C", "\xE3\x84\x8F\xE3\x84\xA4\xCB\x8A");  // 行 ㄏㄤˊ
    kit.writeBundle(folder.path());
    g2pw = platform::ml::Model::load(folder / "g2pw.mlmodelc");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Baseline base;
  const auto choice = test_support::fuzz::choose(data, size, kindCount);
  if (!choice) return 0;
  const std::string_view bytes = choice->bytes;
  const auto pick = [&](Kind kind, std::string_view fallback) { return choice->kind == kind ? bytes : fallback; };
  try {
    MandarinPinyinDict dict(choice->kind == phrases ? MandarinPinyinDict::parsePhrases(bytes) : base.phrases,
                            choice->kind == singles ? MandarinPinyinDict::parseSingles(bytes) : base.singles);
    MandarinHmmSegmenter segmenter(MandarinHmmTables::parse(pick(hmmStart, base.hmm.start),
                                                            pick(hmmTrans, base.hmm.trans), pick(hmmEmit, base.hmm.emit)));
    MandarinCustomLexicon lexicon;
    if (choice->kind == customLexicon) {
      const fs::path file = base.folder / "custom_lexicon.txt";
      test_support::writeTextFile(file, bytes);
      lexicon = MandarinCustomLexicon::load(file);
    }
    auto model = std::make_shared<MandarinG2pwModel>(*base.g2pw, MandarinBertTokenizer::parse(pick(g2pwVocab, base.vocab)),
                                                     MandarinPolyphoneCatalog(pick(polyphonicChars, base.polyphones)));
    MandarinG2P g2p(std::move(dict), std::move(segmenter), std::move(model));
    g2p.setCustomLexicon(std::move(lexicon));
    for (std::string_view text : kTexts) {
      try {
        (void)g2p.phonemize(text);
      } catch (const KokoroAneError&) {
      }
    }
  } catch (const MandarinPinyinDict::LoadError&) {
  } catch (const MandarinHmmTables::LoadError&) {
  } catch (const MandarinBertTokenizer::LoadError&) {
  } catch (const MandarinPolyphoneCatalog::LoadError&) {
  } catch (const KokoroAneError&) {
  }
  return 0;
}
