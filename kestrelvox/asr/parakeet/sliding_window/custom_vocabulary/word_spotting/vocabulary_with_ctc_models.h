#pragma once

#include <string>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/custom_vocabulary.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_models.h"

namespace kestrelvox {

// A vocabulary whose terms carry the CTC model's token ids, with that model.
struct VocabularyWithCtcModels {
  CustomVocabularyContext vocab;
  CtcModels models;
};

// Makes sure the variant's CTC model is in its default folder (fetching it
// when it is not), loads it, reads the vocabulary file at `path` (either
// form) and gives every term the ids the model's tokenizer finds for its
// text, replacing ids the file gave; terms the tokenizer finds nothing for
// are left out, and `tokenIds` are cleared. Every step's error is thrown as
// it came.
VocabularyWithCtcModels loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant);

}  // namespace kestrelvox
