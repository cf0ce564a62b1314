#include "kestrelvox/download/repo.h"

#include <array>

namespace kestrelvox {
namespace {

constexpr std::string_view kOrganisation = "Kestrelworks/";

struct RepoRow {
  std::string_view rawValue;
  std::string_view remotePath;
  std::string_view subPath;     // empty: the whole repository
  std::string_view folderName;  // empty: the name without "-coreml"
};

// In declaration order of Repo::Kind.
constexpr std::array<RepoRow, Repo::caseCount> kRows{{
    {"Kestrelworks/silero-vad-coreml", "Kestrelworks/silero-vad-coreml", "", ""},
    {"Kestrelworks/parakeet-tdt-0.6b-v3-coreml", "Kestrelworks/parakeet-tdt-0.6b-v3-coreml", "", ""},
    {"Kestrelworks/parakeet-tdt-0.6b-v2-coreml", "Kestrelworks/parakeet-tdt-0.6b-v2-coreml", "", ""},
    {"Kestrelworks/parakeet-ctc-110m-coreml", "Kestrelworks/parakeet-ctc-110m-coreml", "",
     "parakeet-ctc-110m-coreml"},
    {"Kestrelworks/parakeet-ctc-0.6b-coreml", "Kestrelworks/parakeet-ctc-0.6b-coreml", "",
     "parakeet-ctc-0.6b-coreml"},
    {"Kestrelworks/sensevoice-small-coreml", "Kestrelworks/sensevoice-small-coreml", "", ""},
    {"Kestrelworks/campplus-coreml", "Kestrelworks/campplus-coreml", "", ""},
    {"Kestrelworks/fsmn-vad-coreml", "Kestrelworks/fsmn-vad-coreml", "", ""},
    {"Kestrelworks/paraformer-large-zh-coreml", "Kestrelworks/paraformer-large-zh-coreml", "", ""},
    {"Kestrelworks/parakeet-0.6b-ja-coreml", "Kestrelworks/parakeet-0.6b-ja-coreml", "", "parakeet-ja"},
    {"Kestrelworks/parakeet-realtime-eou-120m-coreml/160ms",
     "Kestrelworks/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {"Kestrelworks/parakeet-realtime-eou-120m-coreml/320ms",
     "Kestrelworks/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {"Kestrelworks/parakeet-realtime-eou-120m-coreml/1280ms",
     "Kestrelworks/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
    {"Kestrelworks/nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "Kestrelworks/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms",
     "nemotron-streaming/2240ms"},
    {"Kestrelworks/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "Kestrelworks/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms",
     "nemotron-streaming/1120ms"},
    {"Kestrelworks/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "Kestrelworks/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms",
     "nemotron-streaming/560ms"},
    {"Kestrelworks/parakeet-unified-en-0.6b-coreml", "Kestrelworks/parakeet-unified-en-0.6b-coreml", "", ""},
    {"Kestrelworks/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Kestrelworks/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "", "nemotron-multilingual"},
    {"Kestrelworks/speaker-diarization-coreml", "Kestrelworks/speaker-diarization-coreml", "", ""},
    {"Kestrelworks/kokoro-82m-coreml", "Kestrelworks/kokoro-82m-coreml", "", "kokoro"},
    {"Kestrelworks/kokoro-82m-coreml/ANE", "Kestrelworks/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {"Kestrelworks/kokoro-82m-coreml/ANE-zh", "Kestrelworks/kokoro-82m-coreml", "ANE-zh",
     "kokoro-82m-coreml/ANE-zh"},
    {"Kestrelworks/kokoro-82m-coreml/ANE-ja", "Kestrelworks/kokoro-82m-coreml", "ANE-ja",
     "kokoro-82m-coreml/ANE-ja"},
    {"Kestrelworks/diar-streaming-sortformer-coreml", "Kestrelworks/diar-streaming-sortformer-coreml", "",
     "sortformer"},
    {"Kestrelworks/ls-eend-coreml/optimized/ami", "Kestrelworks/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {"Kestrelworks/ls-eend-coreml/optimized/ch", "Kestrelworks/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {"Kestrelworks/ls-eend-coreml/optimized/dih2", "Kestrelworks/ls-eend-coreml", "optimized/dih2",
     "ls-eend/dih2"},
    {"Kestrelworks/ls-eend-coreml/optimized/dih3", "Kestrelworks/ls-eend-coreml", "optimized/dih3",
     "ls-eend/dih3"},
    {"Kestrelworks/pocket-tts-coreml", "Kestrelworks/pocket-tts-coreml", "", ""},
    {"Kestrelworks/charsiu-g2p-byt5-coreml", "Kestrelworks/charsiu-g2p-byt5-coreml", "", ""},
    {"Kestrelworks/parakeet-tdt-ctc-110m-coreml", "Kestrelworks/parakeet-tdt-ctc-110m-coreml", "",
     "parakeet-tdt-ctc-110m"},
    {"Kestrelworks/cohere-transcribe-03-2026-coreml/q8", "Kestrelworks/cohere-transcribe-03-2026-coreml", "q8",
     "cohere-transcribe/q8"},
    {"Kestrelworks/canary-1b-v2-coreml", "Kestrelworks/canary-1b-v2-coreml", "", ""},
    {"Kestrelworks/StyleTTS-2-coreml/iteration_3/compiled", "Kestrelworks/StyleTTS-2-coreml",
     "iteration_3/compiled", "styletts2"},
    {"Kestrelworks/supertonic-3-coreml", "Kestrelworks/supertonic-3-coreml", "", "supertonic-3"},
    {"Kestrelworks/neutts-2e-coreml", "Kestrelworks/neutts-2e-coreml", "", ""},
    {"Kestrelworks/luxtts-coreml", "Kestrelworks/luxtts-coreml", "", ""},
    {"Kestrelworks/quenlet-v2-coreml/micro", "Kestrelworks/quenlet-v2-coreml", "micro", "quenlet-v2-coreml/micro"},
    {"Kestrelworks/quenlet-v2-coreml/nano", "Kestrelworks/quenlet-v2-coreml", "nano", "quenlet-v2-coreml/nano"},
}};

const RepoRow& rowOf(Repo repo) { return kRows[static_cast<std::size_t>(repo.kind())]; }

}  // namespace

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].rawValue == rawValue) return Repo(static_cast<Kind>(i));
  }
  return std::nullopt;
}

const std::vector<Repo>& Repo::allCases() {
  static const std::vector<Repo> cases = [] {
    std::vector<Repo> all;
    for (std::size_t i = 0; i < caseCount; ++i) all.emplace_back(static_cast<Kind>(i));
    return all;
  }();
  return cases;
}

std::string Repo::rawValue() const { return std::string(rowOf(*this).rawValue); }

std::string Repo::name() const { return std::string(rowOf(*this).rawValue.substr(kOrganisation.size())); }

std::string Repo::remotePath() const { return std::string(rowOf(*this).remotePath); }

std::optional<std::string> Repo::subPath() const {
  const auto& row = rowOf(*this);
  if (row.subPath.empty()) return std::nullopt;
  return std::string(row.subPath);
}

std::string Repo::folderName() const {
  const auto& row = rowOf(*this);
  if (!row.folderName.empty()) return std::string(row.folderName);
  std::string folder = name();
  constexpr std::string_view suffix = "-coreml";
  for (auto at = folder.find(suffix); at != std::string::npos; at = folder.find(suffix, at)) {
    folder.erase(at, suffix.size());
  }
  return folder;
}

std::string_view toString(ParakeetEncoderPrecision precision) {
  switch (precision) {
    case ParakeetEncoderPrecision::int8: return "int8";
    case ParakeetEncoderPrecision::int8V2: return "int8-v2";
    case ParakeetEncoderPrecision::int4: return "int4";
  }
  return "int8";
}

std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromString(std::string_view rawValue) {
  for (auto precision : allParakeetEncoderPrecisions()) {
    if (toString(precision) == rawValue) return precision;
  }
  return std::nullopt;
}

const std::vector<ParakeetEncoderPrecision>& allParakeetEncoderPrecisions() {
  static const std::vector<ParakeetEncoderPrecision> all{
      ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2, ParakeetEncoderPrecision::int4};
  return all;
}

std::string encoderFileName(ParakeetEncoderPrecision precision) {
  switch (precision) {
    case ParakeetEncoderPrecision::int8: return "Encoder.mlmodelc";
    case ParakeetEncoderPrecision::int8V2: return "Encoder_v2.mlmodelc";
    case ParakeetEncoderPrecision::int4: return "EncoderInt4.mlmodelc";
  }
  return "Encoder.mlmodelc";
}

}  // namespace kestrelvox
