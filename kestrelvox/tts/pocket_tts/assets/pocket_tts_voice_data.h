#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrelvox/tts/pocket_tts/tokenizer/sentence_piece_tokenizer.h"

namespace kestrelvox {

// A preset voice's pre-computed transformer key/value cache.
struct PocketTtsVoiceCacheSnapshot {
  struct LayerCache {
    // Logical shape [2, 1, T, 16, 64] (key/value, batch, position, head,
    // value), row-major as stored.
    std::vector<float> cache{};
    // The layer's stored position counter.
    std::int64_t offset = 0;

    bool operator==(const LayerCache&) const = default;
  };

  std::vector<LayerCache> layers{};  // element i belongs to layer i
  std::int64_t cacheSeqLen = 0;      // positions cached, shared by all layers

  bool operator==(const PocketTtsVoiceCacheSnapshot&) const = default;
};

// A voice: a snapshot voice (snapshot, empty prompt, length 0) read from a
// language pack, or an audio-prompt voice (frames, no snapshot) cloned from a
// recording. `audioPrompt` holds promptLength × 1024 values, frame after
// frame. Stored as given, without validation.
struct PocketTtsVoiceData {
  std::vector<float> audioPrompt{};
  std::int64_t promptLength = 0;
  std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot{};

  bool operator==(const PocketTtsVoiceData&) const = default;
};

// What a language pack's constants_bin holds besides its voices.
struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    // 32 values
  std::vector<float> textEmbedTable;  // rows of 1024, one per token id
  SentencePieceTokenizer tokenizer;
  std::optional<std::vector<float>> bosBeforeVoice{};  // 1024 values; absent in older packs
};

}  // namespace kestrelvox
