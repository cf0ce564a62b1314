#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ml/multi_array.h"
#include "test_support/pocket_tts/synthetic_pocket_tts.h"

// Synthetic PocketTTS transformers: the conditioner step and prefill models
// and the flow-LM step, in the stacked layout of the gpu builds (output
// names found by shape) and the split layout of the Neural-Engine builds,
// and the stateful "pocket_state" model with its prefill and generate
// functions.
//
// A conditioner writes each conditioning row into every layer's key and
// value cache at the layer's position and advances the position by the rows
// given ("valid_len" for a prefill). A flow-LM step writes its sequence (32
// values) into the key cache at the position and advances it by one. The
// kit keeps two numbers in a reserved slot (position 511 of layer 0's value
// cache): the conditioning rows written so far, and the position the last
// conditioning ended at. A step is numbered from that position, and the
// script decides its end-of-speech logit and the amplitude of its
// transformer output (value 0; the others hold position / 512).
namespace test_support::pocket_tts {

struct FlowStepInfo {
  int step = 0;             // steps since the last conditioning
  int conditionedRows = 0;  // conditioning rows written into this cache
  int position = 0;
};

struct TransformerScript {
  // Default: +5 from step 4 on, else −10.
  std::function<float(const FlowStepInfo&)> eosLogit;
  // Default: 0.25 while the logit is not above −4, else 0 (silence after
  // the end of speech).
  std::function<float(const FlowStepInfo&, float eosLogit)> amplitude;
};
std::shared_ptr<TransformerScript> defaultTransformerScript();

enum class TransformerLayout { stacked, split };

class SyntheticTransformer {
 public:
  SyntheticTransformer(const fs::path& folder, int layers, TransformerLayout layout,
                       std::shared_ptr<TransformerScript> script = defaultTransformerScript());

  RegisteredModel& condStep() { return *condStep_; }
  RegisteredModel& condPrefill() { return *condPrefill_; }
  RegisteredModel& flowLM() { return *flowLM_; }
  TransformerScript& script() { return *script_; }
  int layers() const { return layers_; }
  // Caches come back as new arrays (so a state that adopts outputs can be
  // told from one that keeps its inputs) rather than written in place.
  void setCopyCaches(bool copy) { *copyCaches_ = copy; }

  // The 1024 key values (value = false: value values) at `position` of a
  // layer's cache array (stacked or split).
  static std::vector<float> cacheRow(const pml::MultiArray& cache, int position, bool value = false);

 private:
  int layers_;
  std::shared_ptr<TransformerScript> script_;
  std::shared_ptr<bool> copyCaches_ = std::make_shared<bool>(false);
  std::unique_ptr<RegisteredModel> condStep_, condPrefill_, flowLM_;
};

// "pocket_state": functions "prefill" (conditioning [1, 256, 1024],
// valid_len, position → new_position) and "generate" (sequence [1, 1, 32],
// latent_init [1, 32], position → latent_final = latent_init + amplitude in
// value 0, is_eos), over the half-precision states "k_cache<i>" and
// "v_cache<i>" [1, 512, 16, 64]; the default function is generate. Without
// `newPosition` prefill has no output at all.
class SyntheticStateModel : public RegisteredModel {
 public:
  SyntheticStateModel(const fs::path& folder, int layers,
                      std::shared_ptr<TransformerScript> script = defaultTransformerScript(), bool newPosition = true);
};

}  // namespace test_support::pocket_tts
