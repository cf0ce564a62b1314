#include "kestrelvox/download/repo.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kestrelvox {
namespace {

TEST(Repo, EveryCaseRoundTripsAndIsDistinct) {
  ASSERT_EQ(Repo::allCases().size(), 39u);
  std::unordered_set<Repo> seen;
  for (Repo repo : Repo::allCases()) {
    EXPECT_EQ(Repo::fromRawValue(repo.rawValue()), repo);
    EXPECT_EQ("Kestrelworks/" + repo.name(), repo.rawValue());
    if (auto sub = repo.subPath()) {
      EXPECT_NE(repo.remotePath(), repo.rawValue());
      EXPECT_EQ(repo.remotePath().find(*sub), std::string::npos) << repo.rawValue();
    } else {
      EXPECT_EQ(repo.remotePath(), repo.rawValue());
    }
    EXPECT_TRUE(seen.insert(repo).second);
  }
  EXPECT_EQ(Repo::allCases().front(), Repo::vad);
  EXPECT_EQ(Repo::allCases().back(), Repo::quenletNano);
}

TEST(Repo, RawValueLookupIsExact) {
  EXPECT_FALSE(Repo::fromRawValue("Kestrelworks/ls-eend-coreml"));
  EXPECT_FALSE(Repo::fromRawValue("kestrelworks/nemotron-3.5-asr-streaming-multilingual-0.6b-coreml"));
  EXPECT_EQ(Repo::fromRawValue("Kestrelworks/ls-eend-coreml/optimized/ami"), Repo::lseendAmi);
}

TEST(Repo, DerivedPaths) {
  struct Row {
    Repo repo;
    const char* folder;
    const char* remote;
    std::optional<std::string> sub;
  };
  const Row rows[] = {
      {Repo::vad, "silero-vad", "Kestrelworks/silero-vad-coreml", std::nullopt},
      {Repo::parakeetV3, "parakeet-tdt-0.6b-v3", "Kestrelworks/parakeet-tdt-0.6b-v3-coreml", std::nullopt},
      {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Kestrelworks/parakeet-ctc-110m-coreml", std::nullopt},
      {Repo::parakeetJa, "parakeet-ja", "Kestrelworks/parakeet-0.6b-ja-coreml", std::nullopt},
      {Repo::parakeetEou160, "parakeet-eou-streaming/160ms", "Kestrelworks/parakeet-realtime-eou-120m-coreml",
       "160ms"},
      {Repo::nemotronStreaming560, "nemotron-streaming/560ms",
       "Kestrelworks/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms"},
      {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "Kestrelworks/kokoro-82m-coreml", "ANE-zh"},
      {Repo::cohereTranscribeCoreml, "cohere-transcribe/q8", "Kestrelworks/cohere-transcribe-03-2026-coreml", "q8"},
      {Repo::styletts2, "styletts2", "Kestrelworks/StyleTTS-2-coreml", "iteration_3/compiled"},
      {Repo::canary1bV2, "canary-1b-v2", "Kestrelworks/canary-1b-v2-coreml", std::nullopt},
      {Repo::multilingualG2p, "charsiu-g2p-byt5", "Kestrelworks/charsiu-g2p-byt5-coreml", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.repo.folderName(), row.folder);
    EXPECT_EQ(row.repo.remotePath(), row.remote);
    EXPECT_EQ(row.repo.subPath(), row.sub);
  }
  EXPECT_EQ(Repo::kokoroAneZh.name(), "kokoro-82m-coreml/ANE-zh");
}

TEST(ParakeetEncoderPrecision, RawValuesAndBundles) {
  EXPECT_EQ(parakeetEncoderPrecisionFromString("int8-v2"), ParakeetEncoderPrecision::int8V2);
  EXPECT_FALSE(parakeetEncoderPrecisionFromString("int8v2"));
  EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
  EXPECT_EQ(allParakeetEncoderPrecisions().size(), 3u);
}

}  // namespace
}  // namespace kestrelvox
