// Writes the seed corpus of the StyleTTS2 fuzz target: a small lexicon in the
// file's form and short reference recordings in the containers the audio
// kit writes.
#include <string>

#include "platform/sys/files.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/fuzz/fuzz_input.h"

int main(int argc, char** argv) {
  namespace audio = test_support::audio;
  const auto root = test_support::fuzz::corpusRoot(argc, argv);
  const test_support::fuzz::SeedFolder files(root, "style_tts2_files_fuzzer");
  files.add(0, "lexicon",
            R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"], "a": ["ɐ"]},)"
            R"( "caseSensitive": {"A": ["A"], "NASA": ["n", "æ", "s", "ə"]}})");
  const test_support::TemporaryDirectory folder;
  const struct {
    const char* name;
    audio::FileKind kind;
    int rate;
    int channels;
  } recordings[] = {{"wav16-24k", audio::FileKind::wav16, 24000, 1},
                    {"wav-float-16k-stereo", audio::FileKind::wavFloat, 16000, 2},
                    {"flac-44k", audio::FileKind::flac16, 44100, 1},
                    {"caf-8k", audio::FileKind::caf16, 8000, 1}};
  for (const auto& r : recordings) {
    const auto file = folder / r.name;
    const auto tone = audio::sine(220, r.rate, static_cast<std::size_t>(r.rate / 20));
    audio::writeAudioFile(file, std::vector<std::vector<float>>(static_cast<std::size_t>(r.channels), tone), r.rate,
                          r.kind);
    files.add(1, r.name, platform::sys::readFile(file));
  }
  return 0;
}
