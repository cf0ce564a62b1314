#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/ml/programmatic_model.h"

namespace test_support::kokoro {

// A synthetic polyphone model with the real feature names: "input_ids",
// "attention_mask", "token_type_ids" [1, 512] and "target_position" [1]
// (int32) to "logits" [1, labels] (float32). For the character at the target
// position it scores the label set with setLabel 1 and every other label 0
// (equal scores: the first candidate wins); the kit's vocabulary and
// polyphone list go with it.
class SyntheticG2pw {
 public:
  // "[PAD]", "[UNK]", "[CLS]", "[SEP]" (ids 0...3), then these characters.
  static const std::vector<std::string>& characters();
  static std::string vocabText();
  // 行, 长, 中, 重 and 了 with two readings each, as the real list writes
  // them (one tab between the character and the reading).
  static std::string polyphonicCharsText();
  // The polyphone list's distinct readings, sorted: the model's classes.
  static const std::vector<std::string>& labels();

  SyntheticG2pw();
  ~SyntheticG2pw();
  SyntheticG2pw(const SyntheticG2pw&) = delete;
  SyntheticG2pw& operator=(const SyntheticG2pw&) = delete;

  // The reading (one of labels()) scored highest for `character`.
  void setLabel(const std::string& character, const std::string& label);
  // The logits' shape (default [1, labels]); its element count must be the
  // label count.
  void setLogitsShape(platform::ml::Shape shape);
  test_support::ml::ProgrammaticModel& program() const { return *model_; }

  // "vocab.txt", "POLYPHONIC_CHARS.txt" and "g2pw.mlmodelc" in `folder`.
  void writeAssets(const std::filesystem::path& folder) const;
  std::filesystem::path writeBundle(const std::filesystem::path& folder) const;

 private:
  struct Script {
    std::mutex mutex;
    std::map<std::string, std::string> labels;
    platform::ml::Shape shape;
  };
  std::string name_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<test_support::ml::ProgrammaticModel> model_;
};

}  // namespace test_support::kokoro
