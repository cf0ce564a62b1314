#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {
class FixtureHub;
}
namespace test_support::g2p {
class SyntheticG2P;
}
namespace test_support::kokoro {
class SyntheticG2pw;
}

// The Kokoro repository as the hub serves it, made of the kit's small files:
// stage bundles, vocabularies, voice packs and the Mandarin assets.
namespace test_support::kokoro {

// The hub repository and its variant folders.
inline const std::string kokoroRepository = "Kestrelworks/kokoro-82m-coreml";

// How a stage bundle's "model.mil" reads.
enum class StageProgram {
  marked,   // holds the flexible-shape marker
  legacy,   // a program without it
  missing,  // no "model.mil" at all
};

// The name under which the synthetic stage model of a bundle registers, and
// which the bundle's manifest names.
std::string stageModelName(const std::string& bundleName);

// Writes `folder`/`bundleName` as a loadable fixture bundle with its
// program; returns the bundle.
std::filesystem::path writeStageBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                       StageProgram program = StageProgram::marked);
// All seven stage bundles.
void writeStageBundles(const std::filesystem::path& folder, StageProgram program = StageProgram::marked);

// The kit's phoneme vocabulary: printable ASCII, the IPA letters and
// modifiers, and the Mandarin front end's symbols and punctuation, numbered
// from 1 in code-point order.
const std::map<std::string, int>& kitVocab();
// Whether a vocabulary symbol is a pause: white space or punctuation.
bool isPauseSymbol(const std::string& symbol);

// The recognisable seed of a voice's pack (see voicePackValues).
int voiceSeed(const std::string& voice);

struct KokoroHubOptions {
  StageProgram program = StageProgram::marked;
  // Packed voices of each variant folder, and English voices the hub has
  // only in the JSON form at the repository root.
  std::vector<std::string> englishVoices{"af_heart", "af_bella"};
  std::vector<std::string> mandarinVoices{"zf_001", "zm_009"};
  std::vector<std::string> japaneseVoices{"jf_alpha", "jm_kumo"};
  std::vector<std::string> jsonVoices{"am_adam"};
  // The shared English grapheme-to-phoneme files and lexicon at the root.
  const test_support::g2p::SyntheticG2P* g2p = nullptr;
  std::optional<std::string> lexiconJson;
  // The polyphone model whose files ANE-zh/g2pw holds (none: a throwaway
  // one, whose bundle then names no registered model).
  const SyntheticG2pw* g2pw = nullptr;
};

// Serves ANE/, ANE-zh/ (voices/, assets/ with the Debian-made Mandarin
// tables, g2pw/ with the synthetic polyphone model's files), ANE-ja/ and the
// root's voices/*.json on `hub`.
void serveKokoroRepository(test_support::FixtureHub& hub, const KokoroHubOptions& options = {});

// A local repository folder of `variant` ("ANE", "ANE-zh" or "ANE-ja") as
// the download would leave it.
void installVariantFolder(const std::filesystem::path& folder, const std::string& variant,
                          const KokoroHubOptions& options = {});

}  // namespace test_support::kokoro
