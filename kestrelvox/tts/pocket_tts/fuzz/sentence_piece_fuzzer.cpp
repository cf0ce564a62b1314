// libFuzzer target: a SentencePiece model file ("tokenizer.model") read into
// the tokenizer, which then encodes a few texts. Every id it gives must name
// one of the model's pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrelvox/tts/pocket_tts/tokenizer/sentence_piece_tokenizer.h"
#include "test_support/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kTexts[] = {
      "Hello world, this is a test.", "  two  spaces ", "caf\xC3\xA9 cafe\xCC\x81 \xE6\x97\xA5\xE6\x9C\xAC 42", "a"};
  try {
    const kestrelvox::SentencePieceTokenizer tokenizer(test_support::fuzz::text(data, size));
    const auto pieces = static_cast<std::int64_t>(tokenizer.pieces().size());
    for (std::string_view text : kTexts) {
      for (const std::int64_t id : tokenizer.encode(text)) {
        if (id < 0 || id >= pieces) std::abort();
      }
    }
    if (pieces > 0) (void)tokenizer.pieceId(tokenizer.pieces().front().piece);
  } catch (const kestrelvox::SentencePieceProto::ParseError&) {
  }
  return 0;
}
