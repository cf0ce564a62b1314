#include "test_support/streaming/synthetic_eou.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"
#include "kestrelvox/asr/streaming/rnnt_decoder.h"
#include "kestrelvox/asr/shared/tokenizer.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/temporary_directory.h"

namespace test_support::streaming {
namespace {

namespace ml = platform::ml;

struct ChunkGeometry {
  EouLayout layout;
  std::size_t chunkSamples;
  std::size_t shiftSamples;
  int validFrames;
};

// The end-of-utterance recognizer's chunking: log-mel of each chunk alone,
// its leading frames decoded, the caches fed back.
TEST(SyntheticEouModels, TheScriptReadsBackThroughTheRecognizersFrontEnd) {
  const StreamingScript script = StreamingScript(kEouBlank).word(3, {30}).word(7, {70, 71}).word(12, {120});
  const std::vector<int> codes = {0, 3, 3, 0, 0, 7, 0, 12, 0, 0, 3, 0, 0, 0, 0, 0};
  const std::vector<int> tokens = {30, 70, 71, 120, 30};
  for (const ChunkGeometry& g :
       {ChunkGeometry{EouLayout::ms160(), 2560, 1280, 2}, ChunkGeometry{EouLayout::ms320(), 10080, 5120, 4},
        ChunkGeometry{EouLayout::ms1280(), 20480, 20480, 16}}) {
    const SyntheticEouModels kit(script, {}, g.layout);
    const int frame = g.layout.frameSamples;
    const std::vector<int>& stream = codes;  // 16 frames: whole chunks of every size
    const std::vector<float> audio =
        test_support::audio::audioForToneCodes(stream, frame, stream.size() * frame + g.chunkSamples);

    kestrelvox::AudioMelSpectrogram front;  // the recognizer's settings are the defaults
    kestrelvox::RnntDecoder decoder(kit.decoder(), kit.joint());
    ml::MultiArray preCache = ml::MultiArray::make({1, 128, g.layout.preCacheFrames}, ml::DataType::float32);
    ml::MultiArray channel = ml::MultiArray::make({17, 1, 70, 512}, ml::DataType::float32);
    ml::MultiArray time = ml::MultiArray::make({17, 1, 512, 8}, ml::DataType::float32);
    ml::MultiArray length = ml::MultiArray::make({1}, ml::DataType::int32);
    std::vector<int> readCodes, decoded;
    int chunks = 0;
    for (std::size_t start = 0; start + g.chunkSamples <= audio.size() && readCodes.size() < stream.size();
         start += g.shiftSamples, ++chunks) {
      const auto features = front.computeFlat(std::span<const float>(audio.data() + start, g.chunkSamples), 0.0f);
      ml::MultiArray signal = ml::MultiArray::make({1, 128, features.numFrames}, ml::DataType::float32);
      std::copy(features.mel.begin(), features.mel.end(), signal.dataAs<float>());
      const ml::DictionaryFeatureProvider outputs = kit.encoder().prediction(
          ml::DictionaryFeatureProvider{{"audio_signal", signal},
                                        {"audio_length", int32Scalar(static_cast<std::int32_t>(features.melLength))},
                                        {"pre_cache", preCache},
                                        {"cache_last_channel", channel},
                                        {"cache_last_time", time},
                                        {"cache_last_channel_len", length}});
      preCache = outputs.multiArray("new_pre_cache");
      channel = outputs.multiArray("new_cache_last_channel");
      time = outputs.multiArray("new_cache_last_time");
      length = outputs.multiArray("new_cache_last_channel_len");
      const ml::MultiArray encoded = outputs.multiArray("encoded_output");
      for (int f = 0; f < g.validFrames; ++f) readCodes.push_back(static_cast<int>(encoded.value({0, 0, f})));
      const kestrelvox::DecodeResult result = decoder.decodeWithEOU(encoded, 0, 0, g.validFrames);
      decoded.insert(decoded.end(), result.tokenIds.begin(), result.tokenIds.end());
    }
    readCodes.resize(stream.size());
    EXPECT_EQ(readCodes, stream) << frame;
    EXPECT_EQ(decoded, tokens) << frame;
    // Each cache counted the chunks it went through.
    EXPECT_EQ(length.value(0), chunks);
    EXPECT_EQ(channel.value(0), chunks);
    EXPECT_EQ(time.value(0), chunks);
    EXPECT_EQ(preCache.value(0), chunks);
  }
}

TEST(SyntheticEouModels, CodesReadBackThroughTheNemotronFrontEnd) {
  const std::vector<int> codes = {0, 5, 0, 9, 9, 0, 20, 0, 1, 0, 0};
  const std::vector<float> audio = test_support::audio::audioForToneCodes(codes, 1280);
  const kestrelvox::NemotronMelExtractor extractor{std::make_shared<kestrelvox::AudioMelSpectrogram>(), 128, 160};
  const ml::MultiArray mel = extractor.melSpectrogram(audio);
  EXPECT_EQ(codesFromMelInput(mel, mel.shape()[2], 1280, static_cast<std::int64_t>(codes.size()), false), codes);
  // The same read through a float16 copy of the features.
  const ml::MultiArray half = mel.converted(ml::DataType::float16);
  EXPECT_EQ(codesFromMelInput(half, mel.shape()[2], 1280, static_cast<std::int64_t>(codes.size()), false), codes);
}

TEST(SyntheticEouModels, InstallsLoadableBundlesAndTheVocabulary) {
  const SyntheticEouModels kit(StreamingScript(kEouBlank).word(1, {5}), {{5, kMark + "hi"}, {6, "!"}});
  test_support::TemporaryDirectory root;
  const auto folder = kit.install(root / "160ms", true);
  for (const char* bundle : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc",
                             "decoder_joint_decision_fused.mlmodelc"}) {
    EXPECT_NO_THROW(ml::Model::load(folder / bundle)) << bundle;
  }
  const kestrelvox::Tokenizer tokenizer(folder / "vocab.json");
  EXPECT_EQ(tokenizer.decode(std::vector<int>{5, 6}), "hi!");
  const auto plain = kit.install(root / "320ms");
  EXPECT_FALSE(std::filesystem::exists(plain / "decoder_joint_decision_fused.mlmodelc"));
}

}  // namespace
}  // namespace test_support::streaming
