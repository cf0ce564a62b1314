#include "test_support/streaming/synthetic_unified.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kestrelvox/asr/shared/tokenizer.h"
#include "kestrelvox/asr/streaming/unified/unified_feature_providers.h"
#include "kestrelvox/asr/streaming/unified/unified_mel_extractor.h"
#include "kestrelvox/asr/streaming/unified/unified_rnnt_decoder.h"
#include "kestrelvox/asr/streaming/unified/unified_streaming_windower.h"
#include "kestrelvox/download/model_names.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/temporary_directory.h"

namespace test_support::streaming {
namespace {

namespace ml = platform::ml;
using kestrelvox::UnifiedRnntDecoder;

// The streaming recognizer's pipeline over a whole stream: planned windows,
// normalised log-mel of each, the encoder, and the decoder over each
// window's new frames.
TEST(SyntheticUnifiedModels, TheScriptReadsBackThroughTheUnifiedFrontEnd) {
  const StreamingScript script = StreamingScript(kUnifiedBlank).word(3, {30}).word(7, {70, 71}).word(12, {120});
  std::vector<int> codes;
  std::vector<UnifiedRnntDecoder::Emission> expected;
  const std::vector<std::pair<int, std::vector<int>>> words = {{3, {30}}, {7, {70, 71}}, {12, {120}}};
  for (int frame = 0; frame < 120; ++frame) {
    // A short word every six frames, silence between.
    const bool spoken = frame % 6 == 2 || frame % 6 == 3;
    const auto& [code, tokens] = words[static_cast<std::size_t>(frame / 6) % words.size()];
    codes.push_back(spoken ? code : 0);
    if (frame % 6 == 2) {
      for (int token : tokens) expected.push_back({token, frame, SyntheticUnifiedModels::tokenProbability(token)});
    }
  }
  const int frameSamples = 1280;
  const std::vector<float> audio =
      test_support::audio::audioForToneCodes(codes, frameSamples, codes.size() * 1280 + 700);
  const auto total = static_cast<std::int64_t>(audio.size());

  const SyntheticUnifiedModels kit(script);
  const kestrelvox::UnifiedConfig config{70, 13, 13, 16000, frameSamples, 128, 2, 640, kUnifiedBlank, 10};
  const kestrelvox::UnifiedMelExtractor extractor = kestrelvox::UnifiedMelExtractor::make(128, config.windowSamples());
  UnifiedRnntDecoder decoder(kit.decoder(), kit.joint(), config);
  kestrelvox::UnifiedStreamingWindower windower(config);
  std::vector<UnifiedRnntDecoder::Emission> emissions;
  std::vector<float> window(static_cast<std::size_t>(config.windowSamples()));
  std::vector<std::int64_t> validFrames;
  for (const bool isFinal : {false, true}) {
    while (const auto plan = windower.nextWindow(total, isFinal)) {
      std::fill(window.begin(), window.end(), 0.0f);
      std::copy(audio.begin() + plan->startSample, audio.begin() + plan->endSample, window.begin());
      const auto features = extractor.features(window, plan->endSample - plan->startSample);
      const ml::DictionaryFeatureProvider outputs =
          kit.encoder().prediction(kestrelvox::UnifiedEncoderFeatureProvider(features.mel, features.length));
      const ml::MultiArray encoded = outputs.multiArray("encoder");
      const auto valid = std::min<std::int64_t>(
          encoded.shape()[2], static_cast<std::int64_t>(outputs.multiArray("encoder_length").value(0)));
      validFrames.push_back(valid);
      const std::int64_t from = windower.decodedFrames - plan->startFrame;
      const std::int64_t to = valid - plan->rightFrames;
      if (to > from) {
        const auto found = decoder.decode(encoded, {from, to}, plan->startFrame);
        emissions.insert(emissions.end(), found.begin(), found.end());
      }
      windower.decodedFrames = plan->startFrame + to;
      ASSERT_EQ(encoded.shape()[2], 97);  // 769 mel frames
    }
  }
  EXPECT_EQ(emissions, expected);
  EXPECT_GE(windower.decodedFrames, 120) << "the final window decodes the held-back frames";
  // The first window (chunk and look-ahead) and the full ones.
  ASSERT_GE(validFrames.size(), 8u);
  EXPECT_EQ(validFrames[0], 26);
  EXPECT_EQ(validFrames[7], 96);
}

TEST(SyntheticUnifiedModels, InstallsLoadableBundlesAndTheVocabulary) {
  namespace names = kestrelvox::ModelNames::ParakeetUnified;
  const SyntheticUnifiedModels kit(StreamingScript(kUnifiedBlank).word(1, {5}), {{5, kMark + "hi"}, {6, "!"}});
  test_support::TemporaryDirectory root;
  for (const auto precision : {kestrelvox::UnifiedEncoderPrecision::int8, kestrelvox::UnifiedEncoderPrecision::fp16}) {
    const auto folder = kit.install(root / std::string(kestrelvox::toString(precision)), precision);
    std::vector<std::string> bundles = {names::offlineEncoderFile(precision), names::decoderFile,
                                        names::jointDecisionFile};
    for (const std::string& suffix : SyntheticUnifiedModels::contextSuffixes()) {
      bundles.push_back(names::streamingEncoderFile(precision, suffix));
    }
    for (const std::string& bundle : bundles) EXPECT_NO_THROW(ml::Model::load(folder / bundle)) << bundle;
    const kestrelvox::Tokenizer tokenizer(folder / names::vocab);
    EXPECT_EQ(tokenizer.decode(std::vector<int>{5, 6}), "hi!");
  }
}

}  // namespace
}  // namespace test_support::streaming
