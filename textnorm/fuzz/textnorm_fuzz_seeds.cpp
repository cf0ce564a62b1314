// Writes the seed corpus of the library's fuzz target: spoken and written
// expressions of the kinds its tests read, one seed per function.
#include <cstdint>

#include "test_support/fuzz/fuzz_input.h"

int main(int argc, char** argv) {
  const auto root = test_support::fuzz::corpusRoot(argc, argv);
  const test_support::fuzz::SeedFolder seeds(root, "textnorm_fuzzer");
  const struct {
    std::uint8_t kind;
    const char* name;
    const char* text;
  } texts[] = {
      {0, "money", "twenty five dollars and fifty cents"},
      {0, "time", "half past three p m"},
      {1, "sentence", "call me at five five five one two three four on march third twenty twenty four"},
      {1, "email", "write to john dot smith at example dot com by the first of may"},
      {2 + 7 * 3, "aviation", "climb to flight level three five zero heading two seven zero"},
      {3, "written", "$25.50 on 3/4/2024 at 10:30am"},
      {4, "written-sentence", "Dr. Smith paid \xE2\x82\xAC" "1,250.75 for 3 items (approx. 12.5kg) on Jan. 5th."},
      {5, "fst-en", "The 2nd of May, 1999 cost $3.50"},
      {5 + 7 * 1, "fst-zh", "2024\xE5\xB9\xB4" "3\xE6\x9C\x88" "5\xE6\x97\xA5 12.5%"},
      {5 + 7 * 4, "fst-es", "El 1 de enero de 2024 cuesta 3,50 \xE2\x82\xAC"},
      {6, "rules", "kestrel vox\tKestrelvox\nt v x\tTalvex\nohm\t\xCE\xA9"},
  };
  for (const auto& t : texts) seeds.add(t.kind, t.name, t.text);
  return 0;
}
