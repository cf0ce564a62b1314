// The dictation application over a synthetic Parakeet set, for tests that
// run the application itself: the recognizer hears frame codes (see
// test_support/audio/frame_codes.h) where speech would be.
//   talvex-dictation-synthetic [the application's arguments]
// Frames of code 10 say "hello", of code 20 "world"; a run of frames says
// its word once. The set is installed into the user's models folder when
// none is there, and the application runs as talvex-dictation does.
#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "talvex/core/local_transcriber.h"
#include "talvex/dictation/app/dictation_main.h"
#include "test_support/parakeet/synthetic_parakeet.h"

int main(int argc, char** argv) {
  using test_support::parakeet::kBlank;
  using test_support::parakeet::kMark;
  test_support::parakeet::ParakeetScript script(kBlank);
  script.on(10, {.token = 1}).on(10, 1, {.token = kBlank, .probability = 1.0f});
  script.on(20, {.token = 2}).on(20, 2, {.token = kBlank, .probability = 1.0f});
  // Registered for the whole run: the installed bundles name these models.
  test_support::parakeet::SyntheticParakeetModels models(kestrelvox::AsrModelVersion::v3, script,
                                                         {{1, kMark + "hello"}, {2, kMark + "world"}});
  if (!talvex::LocalTranscriber::isInstalled())
    models.install(talvex::LocalTranscriber::modelDirectory().parent_path());
  return talvex::runDictationApplication(argc, argv);
}
