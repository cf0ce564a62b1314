#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrelvox/download/repo.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"

// The auxiliary CTC model that custom vocabulary weighs recognized words
// against: a mel-spectrogram front end and an encoder with a CTC head, with
// the id-to-piece vocabulary of their output.
namespace kestrelvox {

enum class CtcModelVariant { ctc110m, ctc06b };

// The raw value: "ctc110m", "ctc06b".
std::string_view toString(CtcModelVariant variant);
// Exactly the raw values, case-sensitive; nothing otherwise.
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view rawValue);
// Every variant in declaration order.
const std::vector<CtcModelVariant>& allCtcModelVariants();
// The hub repository holding the variant's files.
Repo repo(CtcModelVariant variant);
// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant);

// Token id to piece; a leading "▁" marks the start of a word.
using CtcVocabulary = std::unordered_map<std::int64_t, std::string>;

// A loaded model set. Copies share the two loaded models.
//
// A folder given to download and load is the variant's own folder: its
// parent is the models root, and the hub keeps the bundles in the parent's
// folder named after the variant's repository. The vocabulary, the presence
// check and the returned folder use the given folder itself, so both agree
// when the folder carries the repository's name (as the default folder does).
struct CtcModels {
  // "MelSpectrogram.mlmodelc": audio samples to mel features.
  platform::ml::Model melSpectrogram;
  // "AudioEncoder.mlmodelc": mel features to CTC logits.
  platform::ml::Model encoder;
  // The settings the models were loaded with.
  platform::ml::ModelConfiguration configuration;
  // The contents of "vocab.json".
  CtcVocabulary vocabulary;
  CtcModelVariant variant;

  // <data home>/Kestrelvox/Models/<repository folder name>; nothing is created.
  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
  // Whether something exists at both bundle names and at "vocab.json"
  // ("tokenizer.json" is not looked for, the bundles not looked into).
  static bool modelsExist(const std::filesystem::path& folder);
  // Makes sure the folder (the default one when none is given) holds the
  // variant's files, fetching them from the hub, and returns it. A complete
  // folder returns at once unless `force`, which first removes the folder.
  // Each bundle is loaded once to prove it usable and dropped. Throws the
  // hub's errors, and std::filesystem::filesystem_error when a forced
  // removal fails.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                        bool force = false);
  // Loads both bundles through the hub (which downloads a missing one and
  // replaces a damaged cache once) and reads the folder's vocabulary.
  // Throws AsrModelsError::modelNotFound for a missing "vocab.json", the
  // hub's errors, and the read or JSON parser's error of the vocabulary.
  static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant);
  // Loads a folder filled by other means, without the hub. A bundle that
  // fails to load is compiled and the result loaded, unless no backend on
  // this platform can run it: that error is thrown as it is. Throws
  // AsrModelsError::modelNotFound naming "MelSpectrogram" or "AudioEncoder"
  // for a missing bundle.
  static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);
  // Compute units CPU and Neural Engine, low-precision accumulation allowed.
  static platform::ml::ModelConfiguration defaultConfiguration();

 private:
  // "<folder>/vocab.json": the members whose key is a signed decimal 64-bit
  // integer. A file that is not an object of strings reads as empty.
  static CtcVocabulary loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace kestrelvox
