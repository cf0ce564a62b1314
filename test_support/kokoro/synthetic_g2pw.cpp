#include "test_support/kokoro/synthetic_g2pw.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

namespace test_support::kokoro {

namespace pml = platform::ml;

namespace {

std::atomic<int> kitCounter{0};

constexpr int kSpecialTokens = 4;

}  // namespace

const std::vector<std::string>& SyntheticG2pw::characters() {
  static const std::vector<std::string> list{"我", "们", "你", "他", "好", "行", "长", "中", "重", "了",
                                             "银", "走", "很", "要", "国", "北", "京", "大", "人", "的"};
  return list;
}

std::string SyntheticG2pw::vocabText() {
  std::string text = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
  for (const std::string& character : characters()) text += character + "\n";
  return text;
}

std::string SyntheticG2pw::polyphonicCharsText() {
  return "行\tㄒㄧㄥˊ\n行\tㄏㄤˊ\n长\tㄔㄤˊ\n长\tㄓㄤˇ\n中\tㄓㄨㄥ\n中\tㄓㄨㄥˋ\n重\tㄓㄨㄥˋ\n重\tㄔㄨㄥˊ\n"
         "了\tㄌㄜ˙\n了\tㄌㄧㄠˇ\n";
}

const std::vector<std::string>& SyntheticG2pw::labels() {
  static const std::vector<std::string> sorted = [] {
    std::set<std::string> distinct;
    const std::string text = polyphonicCharsText();
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      distinct.insert(line.substr(line.find('\t') + 1));
      start = end + 1;
    }
    return std::vector<std::string>(distinct.begin(), distinct.end());
  }();
  return sorted;
}

SyntheticG2pw::SyntheticG2pw() : name_("synthetic-g2pw-" + std::to_string(++kitCounter)) {
  const std::int64_t length = 512;
  pml::ModelDescription description;
  for (const char* name : {"input_ids", "attention_mask", "token_type_ids"}) {
    description.inputs.push_back(pml::FeatureDescription::array(name, {1, length}, pml::DataType::int32));
  }
  description.inputs.push_back(pml::FeatureDescription::array("target_position", {1}, pml::DataType::int32));
  const auto labelCount = static_cast<std::int64_t>(labels().size());
  script_->shape = {1, labelCount};
  // Any shape: the logits may come flattened.
  description.outputs.push_back(pml::FeatureDescription::array("logits", {}, pml::DataType::float32));

  model_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      description, [script = script_, labelCount](const pml::FeatureProvider& in, auto&) -> test_support::ml::Outputs {
        const pml::MultiArray ids = in.featureValue("input_ids")->multiArrayValue();
        const pml::MultiArray position = in.featureValue("target_position")->multiArrayValue();
        const std::int64_t at = static_cast<std::int64_t>(position.value(0));
        const auto id = static_cast<std::int64_t>(ids.value({0, at}));
        std::vector<float> scores(static_cast<std::size_t>(labelCount), 0.0f);
        std::lock_guard lock(script->mutex);
        if (id >= kSpecialTokens && id - kSpecialTokens < static_cast<std::int64_t>(characters().size())) {
          const std::string& character = characters()[static_cast<std::size_t>(id - kSpecialTokens)];
          const auto label = script->labels.find(character);
          if (label != script->labels.end()) {
            const auto index = std::find(labels().begin(), labels().end(), label->second) - labels().begin();
            scores[static_cast<std::size_t>(index)] = 1.0f;
          }
        }
        return {{"logits", test_support::ml::makeFloatArray(script->shape, scores)}};
      });
  test_support::ml::registerModel(name_, model_);
}

SyntheticG2pw::~SyntheticG2pw() { test_support::ml::unregisterModel(name_); }

void SyntheticG2pw::setLabel(const std::string& character, const std::string& label) {
  if (std::find(labels().begin(), labels().end(), label) == labels().end()) {
    throw std::invalid_argument("not a label of the kit: " + label);
  }
  std::lock_guard lock(script_->mutex);
  script_->labels[character] = label;
}

void SyntheticG2pw::setLogitsShape(pml::Shape shape) {
  std::lock_guard lock(script_->mutex);
  script_->shape = std::move(shape);
}

std::filesystem::path SyntheticG2pw::writeBundle(const std::filesystem::path& folder) const {
  return test_support::ml::writeBundle(folder, "g2pw.mlmodelc", name_);
}

void SyntheticG2pw::writeAssets(const std::filesystem::path& folder) const {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "vocab.txt", std::ios::binary) << vocabText();
  std::ofstream(folder / "POLYPHONIC_CHARS.txt", std::ios::binary) << polyphonicCharsText();
  writeBundle(folder);
}

}  // namespace test_support::kokoro
