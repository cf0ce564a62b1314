#include "test_support/diarizer/synthetic_sortformer.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "test_support/audio/tone_codes.h"

namespace test_support::diarizer {

namespace fs = std::filesystem;
namespace pml = platform::ml;
namespace tml = test_support::ml;

namespace {

std::atomic<int> instances{0};

constexpr std::int64_t kSlots = 4;
constexpr std::int64_t kDims = 512;
constexpr std::int64_t kMels = 128;

// The voice a pre-encoder row stands for: its one-hot dimension, 0 for none.
int voiceOf(const float* row) {
  const auto best = std::max_element(row, row + kDims);
  return *best > 0.5f ? static_cast<int>(best - row) : 0;
}

std::int64_t lengthOf(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  if (!value) return 0;
  const auto array = value->multiArrayValue();
  return array && array.count() > 0 ? static_cast<std::int64_t>(array.value(0)) : 0;
}

// Voices of the first `rows` rows of a [1, capacity, 512] input.
void readRows(const pml::FeatureProvider& inputs, const char* name, std::int64_t rows, std::vector<int>& voices) {
  const auto value = inputs.featureValue(name);
  if (!value || rows <= 0) return;
  const auto array = value->multiArrayValue();
  if (!array || array.dataType() != pml::DataType::float32) return;
  rows = std::min(rows, array.shape()[1]);
  const float* data = array.dataAs<float>();
  const std::int64_t stride = array.strides()[1];
  for (std::int64_t r = 0; r < rows; ++r) voices.push_back(voiceOf(data + r * stride));
}

// Slots in order of first appearance, four at most; -1 for silence and
// voices beyond the fourth.
std::vector<int> slotsByFirstAppearance(const std::vector<int>& voices) {
  std::vector<int> table;
  std::vector<int> slots;
  slots.reserve(voices.size());
  for (int voice : voices) {
    if (voice == 0) {
      slots.push_back(-1);
      continue;
    }
    auto it = std::find(table.begin(), table.end(), voice);
    if (it == table.end() && static_cast<std::int64_t>(table.size()) < kSlots) {
      table.push_back(voice);
      it = table.end() - 1;
    }
    slots.push_back(it == table.end() ? -1 : static_cast<int>(it - table.begin()));
  }
  return slots;
}

pml::MultiArray probabilities(const std::vector<int>& slots) {
  const auto rows = static_cast<std::int64_t>(slots.size());
  auto array = pml::MultiArray::make({1, rows, kSlots}, pml::DataType::float32);
  float* data = array.dataAs<float>();
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t s = 0; s < kSlots; ++s) {
      data[r * kSlots + s] = slots[static_cast<std::size_t>(r)] == s ? SyntheticSortformer::kActive
                                                                      : SyntheticSortformer::kInactive;
    }
  }
  return array;
}

pml::MultiArray lengthArray(std::int64_t value, bool empty) {
  auto array = pml::MultiArray::make({empty ? 0 : 1}, pml::DataType::int32);
  if (!empty) array.setValue(0, static_cast<double>(value));
  return array;
}

}  // namespace

SyntheticSortformer::SyntheticSortformer(Options options) : config_(options.config) {
  name_ = "synthetic-sortformer-" + std::to_string(instances++);
  const auto& c = config_;
  pml::ModelDescription description;
  description.inputs = {
      pml::FeatureDescription::array("chunk", {1, c.chunkMelFrames(), kMels}, pml::DataType::float32),
      pml::FeatureDescription::array("chunk_lengths", {1}, pml::DataType::int32),
      pml::FeatureDescription::array("spkcache", {1, c.spkcacheLen, kDims}, pml::DataType::float32),
      pml::FeatureDescription::array("spkcache_lengths", {1}, pml::DataType::int32),
      pml::FeatureDescription::array("fifo", {1, c.fifoLen, kDims}, pml::DataType::float32),
      pml::FeatureDescription::array("fifo_lengths", {1}, pml::DataType::int32),
  };
  const std::string suffix = options.unsuffixedNames ? "" : "_out";
  const std::string predsName = "speaker_preds" + suffix;
  const std::string embsName =
      options.embeddings == Embeddings::float16Unsuffixed ? "chunk_pre_encoder_embs" : "chunk_pre_encoder_embs" + suffix;
  const std::string lengthsName = "chunk_pre_encoder_lengths" + suffix;
  const bool alsoUnsuffixedLength = options.emptySuffixedLength && !options.unsuffixedNames;
  description.outputs = {
      pml::FeatureDescription::array(predsName, {}, pml::DataType::float32),
      pml::FeatureDescription::array(embsName, {}, pml::DataType::float32),
      pml::FeatureDescription::array(lengthsName, {}, pml::DataType::int32),
  };
  if (alsoUnsuffixedLength) {
    description.outputs.push_back(pml::FeatureDescription::array("chunk_pre_encoder_lengths", {}, pml::DataType::int32));
  }
  const auto sizes = [&](std::int64_t shift) {
    return std::map<std::string, std::string>{
        {"chunk_len", std::to_string(c.chunkLen + shift)},
        {"chunk_left_context", std::to_string(c.chunkLeftContext)},
        {"chunk_right_context", std::to_string(c.chunkRightContext)},
        {"fifo_len", std::to_string(c.fifoLen)},
        {"spkcache_len", std::to_string(c.spkcacheLen)},
    };
  };
  switch (options.metadata) {
    case Metadata::matching: description.creatorDefinedMetadata = sizes(0); break;
    case Metadata::absent: break;
    case Metadata::mismatched: description.creatorDefinedMetadata = sizes(1); break;
    case Metadata::unparseable:
      description.creatorDefinedMetadata = sizes(0);
      description.creatorDefinedMetadata["fifo_len"] = "40.0";
      break;
  }
  for (const auto& [key, value] : options.metadataOverrides) description.creatorDefinedMetadata[key] = value;

  const bool float16 = options.embeddings != Embeddings::float32;
  const bool bothEmpty = options.bothLengthsEmpty;
  const bool suffixedEmpty = options.emptySuffixedLength || bothEmpty;
  auto shared = shared_;
  auto predict = [=](const pml::FeatureProvider& inputs, tml::CallContext&) {
    const auto start = std::chrono::steady_clock::now();
    Call call{lengthOf(inputs, "chunk_lengths"), lengthOf(inputs, "spkcache_lengths"), lengthOf(inputs, "fifo_lengths")};
    {
      std::lock_guard guard(shared->mutex);
      shared->calls.push_back(call);
    }
    std::vector<int> voices;
    readRows(inputs, "spkcache", call.spkcacheLength, voices);
    readRows(inputs, "fifo", call.fifoLength, voices);
    const std::size_t contextRows = voices.size();

    const auto chunk = inputs.featureValue("chunk")->multiArrayValue();
    const std::int64_t melFrames = std::clamp<std::int64_t>(call.chunkLength, 0, chunk.shape()[1]);
    const std::int64_t chunkRows = (melFrames + 7) / 8;
    const auto mel = chunk.toFloatVector();
    const auto codes = test_support::audio::toneCodesFromMel(mel.data(), kMels, melFrames, 1, kMels, kFrameSamples,
                                                             chunkRows, test_support::audio::MelScaling::raw);
    voices.insert(voices.end(), codes.begin(), codes.end());

    auto embeddings = pml::MultiArray::make({1, chunkRows, kDims}, pml::DataType::float32);
    float* rows = embeddings.dataAs<float>();
    for (std::int64_t r = 0; r < chunkRows; ++r) {
      const int voice = voices[contextRows + static_cast<std::size_t>(r)];
      if (voice > 0 && voice < kDims) rows[r * kDims + voice] = 1.0f;
    }
    tml::Outputs outputs;
    outputs[predsName] = probabilities(slotsByFirstAppearance(voices));
    outputs[embsName] = float16 ? embeddings.converted(pml::DataType::float16) : embeddings;
    outputs[lengthsName] = lengthArray(chunkRows, suffixedEmpty);
    if (alsoUnsuffixedLength) outputs["chunk_pre_encoder_lengths"] = lengthArray(chunkRows, bothEmpty);
    shared->nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                               .count();
    return outputs;
  };
  model_ = std::make_shared<tml::ProgrammaticModel>(description, predict);
  model_->setRecordValues(false);
  tml::registerModel(name_, model_);
}

SyntheticSortformer::~SyntheticSortformer() { tml::unregisterModel(name_); }

std::vector<SyntheticSortformer::Call> SyntheticSortformer::calls() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->calls;
}

void SyntheticSortformer::clearCalls() {
  std::lock_guard guard(shared_->mutex);
  shared_->calls.clear();
}

double SyntheticSortformer::modelSeconds() const { return static_cast<double>(shared_->nanoseconds.load()) * 1e-9; }

fs::path SyntheticSortformer::install(const fs::path& folder, const std::string& bundleName) const {
  return tml::writeBundle(folder, bundleName, name_);
}

fs::path SyntheticSortformer::installPackage(const fs::path& folder, const std::string& packageName) const {
  return tml::writePackage(folder, packageName, name_);
}

std::vector<float> SyntheticSortformer::recording(const std::vector<int>& voices) {
  return test_support::audio::audioForToneCodes(voices, kFrameSamples);
}

std::vector<float> SyntheticSortformer::voiceRow(int voice) {
  std::vector<float> row(kDims, 0.0f);
  if (voice > 0 && voice < kDims) row[static_cast<std::size_t>(voice)] = 1.0f;
  return row;
}

// ---- Offline ----

SyntheticOfflineSortformer::SyntheticOfflineSortformer() {
  name_ = "synthetic-offline-sortformer-" + std::to_string(instances++);
  pml::ModelDescription description;
  description.inputs = {
      pml::FeatureDescription::array("mel", {1, kMels, 3072}, pml::DataType::float32),
      pml::FeatureDescription::array("mel_length", {1}, pml::DataType::int32),
  };
  description.outputs = {pml::FeatureDescription::array("speaker_preds", {}, pml::DataType::float32)};
  auto shared = shared_;
  auto predict = [shared](const pml::FeatureProvider& inputs, tml::CallContext&) {
    const std::int64_t length = lengthOf(inputs, "mel_length");
    std::optional<std::int64_t> rows;
    {
      std::lock_guard guard(shared->mutex);
      shared->melLengths.push_back(length);
      rows = shared->rows;
    }
    const auto mel = inputs.featureValue("mel")->multiArrayValue().toFloatVector();
    const auto codes = test_support::audio::toneCodesFromMel(mel.data(), kMels, std::clamp<std::int64_t>(length, 0, 3072),
                                                             3072, 1, SyntheticSortformer::kFrameSamples, 384,
                                                             test_support::audio::MelScaling::raw);
    auto slots = slotsByFirstAppearance(codes);
    slots.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(rows.value_or(384), 0, 384)));
    tml::Outputs outputs;
    outputs["speaker_preds"] = probabilities(slots);
    return outputs;
  };
  model_ = std::make_shared<tml::ProgrammaticModel>(description, predict);
  model_->setRecordValues(false);
  tml::registerModel(name_, model_);
}

SyntheticOfflineSortformer::~SyntheticOfflineSortformer() { tml::unregisterModel(name_); }

void SyntheticOfflineSortformer::setRows(std::optional<std::int64_t> rows) {
  std::lock_guard guard(shared_->mutex);
  shared_->rows = rows;
}

std::vector<std::int64_t> SyntheticOfflineSortformer::melLengths() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->melLengths;
}

fs::path SyntheticOfflineSortformer::install(const fs::path& folder, const std::string& bundleName) const {
  return tml::writeBundle(folder, bundleName, name_);
}

fs::path SyntheticOfflineSortformer::installPackage(const fs::path& folder, const std::string& packageName) const {
  return tml::writePackage(folder, packageName, name_);
}

}  // namespace test_support::diarizer
