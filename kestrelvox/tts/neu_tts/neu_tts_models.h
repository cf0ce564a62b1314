#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/tts/neu_tts/tokenizer/neu_tts_bpe_tokenizer.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// The NeuTTS engine's loaded model set: the language model's prefill and
// stateful decode models, the codec decoder, the tokenizer, and the local
// repository folder with the preset speakers' reference files. Read-only once
// loaded; every synthesis shares it.
struct NeuTtsModels {
  platform::ml::Model prefill;
  platform::ml::Model decode;
  platform::ml::Model codec;
  std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
  std::filesystem::path repoDir;
  // The preset speakers: the names of the repository's "samples/*.json"
  // files in byte order; the first is the default.
  std::vector<std::string> speakers;

  // Puts the repository Kestrelworks/neutts-2e-coreml into <root>/neutts-2e
  // (<root> is `directory`, or "Models" in the synthesizers' cache folder),
  // downloading it when a bundle, "tokenizer.json" or a needed speaker file
  // is absent or incomplete, then loads it. The needed speaker files are
  // "samples/<name>.json" for each of `speakers`, fetched one by one when the
  // download did not bring them; with no names, any one speaker file.
  // Download, file-system, model-loading and tokenizer errors pass through
  // unchanged; a speaker file answered other than 2xx throws
  // AssetDownloader::Error::invalidResponse, one that is not a speaker
  // reference throws its decoding error and is not written.
  static NeuTtsModels load(const std::optional<std::filesystem::path>& directory,
                           const DownloadProgressHandler& progressHandler = {},
                           const std::vector<std::string>& speakers = {}, std::stop_token stop = {});
};

}  // namespace kestrelvox
