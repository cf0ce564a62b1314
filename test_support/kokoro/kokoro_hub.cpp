#include "test_support/kokoro/kokoro_hub.h"
#include "test_support/kokoro/kokoro_hub_test.h"

#include <unicode/uchar.h>

#include <fstream>
#include <sstream>
#include <set>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_types.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/hub/fixture_hub.h"
#include "test_support/kokoro/kokoro_files.h"
#include "test_support/kokoro/mandarin_tables.h"
#include "test_support/kokoro/synthetic_g2pw.h"
#include "test_support/ml/programmatic_model.h"

namespace test_support::kokoro {

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::vector<std::string> voicesOf(const std::string& variant, const KokoroHubOptions& options) {
  const auto& voices = variant == "ANE" ? options.englishVoices
                       : variant == "ANE-zh" ? options.mandarinVoices
                                             : options.japaneseVoices;
  return voices;
}

}  // namespace

std::string stageModelName(const std::string& bundleName) { return "kokoro-stage:" + bundleName; }

fs::path writeStageBundle(const fs::path& folder, const std::string& bundleName, StageProgram program) {
  const fs::path bundle = test_support::ml::writeBundle(folder, bundleName, stageModelName(bundleName));
  switch (program) {
    case StageProgram::marked:
      writeFile(bundle / "model.mil",
                "program(1.3)\n[buildInfo = dict<string, string>({})]\n{\n  func main<ios18>(tensor<int32, [1, ?]> "
                "input_ids) [FlexibleShapeInformation = tuple<tuple<string, dict<string, list<int32, ?>>>>]\n}\n");
      break;
    case StageProgram::legacy:
      writeFile(bundle / "model.mil", "program(1.0)\n{\n  func main<ios16>(tensor<int32, [1, 512]> input_ids) {}\n}\n");
      break;
    case StageProgram::missing:
      fs::remove(bundle / "model.mil");
      break;
  }
  return bundle;
}

void writeStageBundles(const fs::path& folder, StageProgram program) {
  for (const auto stage : kestrelvox::allKokoroAneStages) writeStageBundle(folder, kestrelvox::bundleName(stage), program);
}

const std::map<std::string, int>& kitVocab() {
  static const std::map<std::string, int> vocab = [] {
    std::set<char32_t> scalars;
    for (char32_t c = 0x20; c <= 0x7E; ++c) scalars.insert(c);
    for (char32_t c = 0x250; c <= 0x2FF; ++c) scalars.insert(c);
    for (const char32_t c : {U'\u00E6', U'\u00E7', U'\u00F0', U'\u014B', U'\u03B2', U'\u03B8', U'\u1D7B', U'\u2014',
                             U'\u2026', U'\u201C', U'\u201D'}) {
      scalars.insert(c);
    }
    for (const char32_t c : kestrelvox::MandarinBopomofoMap::symbolScalars()) scalars.insert(c);
    for (const char32_t c : kestrelvox::MandarinBopomofoMap::allowedPunctuation()) scalars.insert(c);
    std::map<std::string, int> map;
    int id = 1;
    for (const char32_t c : scalars) map[kestrelvox::utf8FromScalars(std::u32string(1, c))] = id++;
    return map;
  }();
  return vocab;
}

bool isPauseSymbol(const std::string& symbol) {
  const std::u32string scalars = kestrelvox::unicodeScalars(symbol);
  if (scalars.empty()) return true;
  const auto c = static_cast<UChar32>(scalars.front());
  return kestrelvox::isUnicodeWhitespace(scalars.front()) ||
         (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) == 0 &&
          u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE);
}

int voiceSeed(const std::string& voice) {
  int sum = 0;
  for (const unsigned char c : voice) sum += c;
  return sum % 61 + 1;
}

void installVariantFolder(const fs::path& folder, const std::string& variant, const KokoroHubOptions& options) {
  writeStageBundles(folder, options.program);
  writeFile(folder / "vocab.json", vocabJson(kitVocab()));
  const bool subfolder = variant != "ANE";
  for (const std::string& voice : voicesOf(variant, options)) {
    writeFile(folder / (subfolder ? "voices/" + voice + ".bin" : voice + ".bin"), binaryVoicePack(voiceSeed(voice)));
  }
  if (variant == "ANE-zh") {
    if (options.g2pw != nullptr) {
      options.g2pw->writeAssets(folder / "g2pw");
    } else {
      SyntheticG2pw throwaway;
      throwaway.writeAssets(folder / "g2pw");
    }
  }
}

void serveKokoroRepository(test_support::FixtureHub& hub, const KokoroHubOptions& options) {
  test_support::TemporaryDirectory staging;
  for (const std::string variant : {"ANE", "ANE-zh", "ANE-ja"}) installVariantFolder(staging / variant, variant, options);
  for (const char* table : {"pinyin_single.bin", "pinyin_phrases.bin", "jieba_hmm_start.bin", "jieba_hmm_trans.bin",
                            "jieba_hmm_emit.bin"}) {
    fs::create_directories(staging / "ANE-zh" / "assets");
    fs::copy_file(mandarinTablesDir() / table, staging / "ANE-zh" / "assets" / table);
  }
  for (const std::string& voice : options.jsonVoices) {
    writeFile(staging / "voices" / (voice + ".json"), jsonVoicePack(voiceSeed(voice)));
  }
  if (options.g2p != nullptr) options.g2p->install(staging.path());
  if (options.lexiconJson) writeFile(staging / "us_lexicon_cache.json", *options.lexiconJson);
  hub.addFolder(kokoroRepository, staging.path());
}

std::map<std::string, std::string> folderSnapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    files[fs::relative(entry.path(), folder).string()] = content.str();
  }
  return files;
}

}  // namespace test_support::kokoro
