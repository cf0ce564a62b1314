#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The hub repositories the engine's model families install from.
//
// `Repo` behaves like a closed enumeration: its values are the static
// constants below (`Repo::parakeetV3`, ...), compared by case. `kind()` gives
// the plain enumerator for `switch` statements.
namespace kestrelvox {

class Repo {
 public:
  enum class Kind : int {
    vad,
    parakeetV3,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    luxtts,
    quenletMicro,
    quenletNano,
  };
  static constexpr std::size_t caseCount = 39;

  constexpr explicit Repo(Kind kind) : kind_(kind) {}

  static const Repo vad, parakeetV3, parakeetV2, parakeetCtc110m, parakeetCtc06b, senseVoiceSmall,
      campPlus, fsmnVad, paraformerLargeZh, parakeetJa, parakeetEou160, parakeetEou320,
      parakeetEou1280, nemotronStreaming2240, nemotronStreaming1120, nemotronStreaming560,
      parakeetUnified, nemotronMultilingual, diarizer, kokoro, kokoroAne, kokoroAneZh, kokoroAneJa,
      sortformer, lseendAmi, lseendCallHome, lseendDihard2, lseendDihard3, pocketTts,
      multilingualG2p, parakeetTdtCtc110m, cohereTranscribeCoreml, canary1bV2, styletts2,
      supertonic3, neuTts, luxtts, quenletMicro, quenletNano;

  // Exact, case-sensitive match against the identifiers; nothing otherwise.
  static std::optional<Repo> fromRawValue(std::string_view rawValue);
  // Every repository in declaration order.
  static const std::vector<Repo>& allCases();

  constexpr Kind kind() const { return kind_; }

  // "Kestrelworks/<repository>[/<sub-path>]": identifies the case.
  std::string rawValue() const;
  // The identifier without the organisation, sub-path included.
  std::string name() const;
  // Organisation and repository on the hub, without the sub-path.
  std::string remotePath() const;
  // The folder inside the repository holding this family's files.
  std::optional<std::string> subPath() const;
  // The local installation folder relative to the models folder; may be nested.
  std::string folderName() const;

  constexpr bool operator==(const Repo&) const = default;

 private:
  Kind kind_;
};

inline constexpr Repo Repo::vad{Kind::vad};
inline constexpr Repo Repo::parakeetV3{Kind::parakeetV3};
inline constexpr Repo Repo::parakeetV2{Kind::parakeetV2};
inline constexpr Repo Repo::parakeetCtc110m{Kind::parakeetCtc110m};
inline constexpr Repo Repo::parakeetCtc06b{Kind::parakeetCtc06b};
inline constexpr Repo Repo::senseVoiceSmall{Kind::senseVoiceSmall};
inline constexpr Repo Repo::campPlus{Kind::campPlus};
inline constexpr Repo Repo::fsmnVad{Kind::fsmnVad};
inline constexpr Repo Repo::paraformerLargeZh{Kind::paraformerLargeZh};
inline constexpr Repo Repo::parakeetJa{Kind::parakeetJa};
inline constexpr Repo Repo::parakeetEou160{Kind::parakeetEou160};
inline constexpr Repo Repo::parakeetEou320{Kind::parakeetEou320};
inline constexpr Repo Repo::parakeetEou1280{Kind::parakeetEou1280};
inline constexpr Repo Repo::nemotronStreaming2240{Kind::nemotronStreaming2240};
inline constexpr Repo Repo::nemotronStreaming1120{Kind::nemotronStreaming1120};
inline constexpr Repo Repo::nemotronStreaming560{Kind::nemotronStreaming560};
inline constexpr Repo Repo::parakeetUnified{Kind::parakeetUnified};
inline constexpr Repo Repo::nemotronMultilingual{Kind::nemotronMultilingual};
inline constexpr Repo Repo::diarizer{Kind::diarizer};
inline constexpr Repo Repo::kokoro{Kind::kokoro};
inline constexpr Repo Repo::kokoroAne{Kind::kokoroAne};
inline constexpr Repo Repo::kokoroAneZh{Kind::kokoroAneZh};
inline constexpr Repo Repo::kokoroAneJa{Kind::kokoroAneJa};
inline constexpr Repo Repo::sortformer{Kind::sortformer};
inline constexpr Repo Repo::lseendAmi{Kind::lseendAmi};
inline constexpr Repo Repo::lseendCallHome{Kind::lseendCallHome};
inline constexpr Repo Repo::lseendDihard2{Kind::lseendDihard2};
inline constexpr Repo Repo::lseendDihard3{Kind::lseendDihard3};
inline constexpr Repo Repo::pocketTts{Kind::pocketTts};
inline constexpr Repo Repo::multilingualG2p{Kind::multilingualG2p};
inline constexpr Repo Repo::parakeetTdtCtc110m{Kind::parakeetTdtCtc110m};
inline constexpr Repo Repo::cohereTranscribeCoreml{Kind::cohereTranscribeCoreml};
inline constexpr Repo Repo::canary1bV2{Kind::canary1bV2};
inline constexpr Repo Repo::styletts2{Kind::styletts2};
inline constexpr Repo Repo::supertonic3{Kind::supertonic3};
inline constexpr Repo Repo::neuTts{Kind::neuTts};
inline constexpr Repo Repo::luxtts{Kind::luxtts};
inline constexpr Repo Repo::quenletMicro{Kind::quenletMicro};
inline constexpr Repo Repo::quenletNano{Kind::quenletNano};

// The encoder bundle of the Parakeet TDT v3 model set.
enum class ParakeetEncoderPrecision { int8, int8V2, int4 };

// "int8", "int8-v2", "int4".
std::string_view toString(ParakeetEncoderPrecision precision);
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromString(std::string_view rawValue);
const std::vector<ParakeetEncoderPrecision>& allParakeetEncoderPrecisions();
// "Encoder.mlmodelc", "Encoder_v2.mlmodelc", "EncoderInt4.mlmodelc".
std::string encoderFileName(ParakeetEncoderPrecision precision);

}  // namespace kestrelvox

template <>
struct std::hash<kestrelvox::Repo> {
  std::size_t operator()(const kestrelvox::Repo& repo) const noexcept {
    return std::hash<std::string>{}(repo.rawValue());
  }
};
