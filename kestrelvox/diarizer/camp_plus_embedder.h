#pragma once

#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "kestrelvox/diarizer/camp_plus_models.h"
#include "kestrelvox/download/download_config.h"

// Speaker embeddings of unit length from the CAM++ models, for verification
// and similarity. Calls are serialised: two embeddings on one embedder never
// overlap, and no state passes from one call to the next.
namespace kestrelvox {

class CampPlusEmbedder {
 public:
  static constexpr int embeddingDim = 192;

  explicit CampPlusEmbedder(CampPlusModels models);

  // Downloads the models when missing, loads them and wraps them.
  static CampPlusEmbedder load(const DownloadProgressHandler& progressHandler = {});

  // The embedding of the whole file, converted to 16 kHz mono first.
  // Conversion errors pass through.
  std::vector<float> embed(const std::filesystem::path& audioURL);
  // The embedding of 16 kHz mono samples in -1...1, as many values as the
  // network gives, divided by their Euclidean norm (held at 1e-9, so zeros
  // stay zeros); empty when the network gives none. Throws
  // ASRError::processingFailed when a model leaves its output out; model
  // errors pass through.
  std::vector<float> embed(std::span<const float> audio);

  // The dot product over the common length; 0 when `a` is empty. Equal to
  // the cosine similarity for the unit-length embeddings embed() returns.
  static float cosine(std::span<const float> a, std::span<const float> b);

 private:
  CampPlusModels models_;
  std::mutex mutex_;
};

}  // namespace kestrelvox
