// libFuzzer target: the StyleTTS2 engine's downloaded English lexicon
// ("us_lexicon_cache.json", read into the lexicon cache with the engine's
// symbols, then used to phonemize a few texts) and a reference recording (an
// audio file read and resampled as the manager does, then turned into the
// reference spectrogram). The input's first byte chooses the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/tts/shared/lexicon_asset_cache.h"
#include "kestrelvox/tts/shared/tts_error.h"
#include "kestrelvox/tts/style_tts2/pipeline/preprocess/style_tts2_mel_extractor.h"
#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_phonemizer.h"
#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_text_cleaner.h"
#include "kestrelvox/tts/style_tts2/style_tts2_constants.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"
#include "platform/audio/audio_file.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/fuzz/fuzz_input.h"

namespace {

using namespace kestrelvox;

constexpr std::string_view kTexts[] = {"Hello world, A and NASA's 3 records.", "I'm here \xE2\x80\x94 don't go!"};

const std::unordered_set<std::string>& symbols() {
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> all;
    for (const auto& [symbol, id] : StyleTTS2TextCleaner::dictionary()) all.insert(symbol);
    return all;
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const test_support::TemporaryDirectory folder;
  static const StyleTTS2MelExtractor melExtractor;
  const auto choice = test_support::fuzz::choose(data, size, 2);
  if (!choice) return 0;
  if (choice->kind == 0) {
    test_support::writeTextFile(folder / LexiconAssetCache::fileName, choice->bytes);
    try {
      LexiconAssetCache cache;
      cache.ensureLoaded(folder.path(), symbols());
      LexiconAssetCache::Lexicons lexicons = cache.lexicons();
      const StyleTTS2Phonemizer phonemizer(std::move(lexicons.word), std::move(lexicons.caseSensitive),
                                           [](const std::string&) { return std::optional<std::vector<std::string>>(); });
      for (std::string_view text : kTexts) {
        try {
          (void)phonemizer.encode(text);
        } catch (const StyleTTS2Error&) {
        }
      }
    } catch (const TTSError&) {
    }
    return 0;
  }
  test_support::writeTextFile(folder / "reference.wav", choice->bytes);
  try {
    const AudioConverter converter(static_cast<double>(StyleTTS2Constants::sampleRate), false);
    (void)melExtractor.compute(converter.resampleAudioFile(folder / "reference.wav"));
  } catch (const platform::audio::AudioFileError&) {
  } catch (const AudioConverterError&) {
  }
  return 0;
}
