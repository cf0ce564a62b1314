// Writes the seed corpus of the markup processor's fuzz target: texts with
// each element of the subset, nested, unclosed and escaped forms.
#include "test_support/fuzz/fuzz_input.h"

int main(int argc, char** argv) {
  const auto root = test_support::fuzz::corpusRoot(argc, argv);
  const test_support::fuzz::SeedFolder seeds(root, "ssml_fuzzer");
  const struct {
    const char* name;
    const char* text;
  } texts[] = {
      {"speak", "<speak>Hello <sub alias=\"World Wide Web\">WWW</sub> today.</speak>"},
      {"phoneme", "Say <phoneme alphabet=\"ipa\" ph=\"t\xC9\x99\xCB\x88m\xC9\x91\xCB\x90to\xCA\x8A\">tomato</phoneme> twice."},
      {"say-as-date", "On <say-as interpret-as=\"date\" format=\"mdy\">12/25/2024</say-as> we met."},
      {"say-as-kinds",
       "<say-as interpret-as=\"characters\">ABC</say-as> <say-as interpret-as=\"cardinal\">1234</say-as> "
       "<say-as interpret-as=\"ordinal\">3</say-as> <say-as interpret-as=\"telephone\">555-1234</say-as> "
       "<say-as interpret-as=\"time\" format=\"hms24\">13:05</say-as>"},
      {"entities", "Tom &amp; Jerry &lt;3 <break time=\"500ms\"/> it's \xF0\x9F\x98\x80 ok"},
      {"broken", "<phoneme ph='a b'>x <sub alias=y>z</sub><say-as interpret-as=\"unit\">"},
  };
  for (const auto& t : texts) seeds.add(t.name, t.text);
  return 0;
}
