#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// The one script that decides every decoding step of the synthetic streaming
// transducers: (frame code, last token fed to the predictor[, prompt id]) ->
// the token the joint network answers (blank, an ordinary token, or a
// family's end-of-utterance token). The frame code is the code the audio
// carries in that encoder frame (see test_support/audio/tone_codes.h); the
// last token is the blank after a fresh start.
namespace test_support::streaming {

// The vocabulary's word-boundary marker, for building pieces in scripts.
inline const std::string kMark = "\xE2\x96\x81";

struct StreamingDecision {
  int token = 0;
  // How far the chosen token's logit lies above every other, for families
  // whose joint answers logits (a default margin when absent).
  std::optional<float> margin{};
  // (token id, logit) candidates, best first, for families that report them.
  std::vector<std::pair<int, float>> topK{};
};

class StreamingScript {
 public:
  explicit StreamingScript(int blankId) : blankId_(blankId) {}

  // Frames carrying `code` decide this whatever the last token.
  StreamingScript& on(int code, StreamingDecision decision);
  // ... when the last token was `afterToken` (takes precedence).
  StreamingScript& on(int code, int afterToken, StreamingDecision decision);
  // ... under prompt `promptId` (takes precedence over the rules without a
  // prompt), whatever the last token or after `afterToken`.
  StreamingScript& onPrompt(int promptId, int code, StreamingDecision decision);
  StreamingScript& onPrompt(int promptId, int code, int afterToken, StreamingDecision decision);
  // A word spoken in frames of `code`: tokens[0] after any other token,
  // tokens[i + 1] after tokens[i], and blank after the last, so a word held
  // over several frames is emitted once.
  StreamingScript& word(int code, const std::vector<int>& tokens);
  // What steps without a rule decide; blank by default.
  StreamingScript& otherwise(StreamingDecision decision);

  StreamingDecision decide(int code, int lastToken, std::optional<int> promptId = std::nullopt) const;
  int blankId() const { return blankId_; }

 private:
  int blankId_;
  // Keyed by (prompt or none, code, last token or none).
  std::map<std::tuple<std::optional<int>, int, std::optional<int>>, StreamingDecision> rules_;
  std::optional<StreamingDecision> otherwise_;
};

}  // namespace test_support::streaming
