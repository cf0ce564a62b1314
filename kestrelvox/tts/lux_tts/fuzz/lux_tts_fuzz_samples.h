#pragma once

#include <string>

#include "test_support/lux_tts/g2p_files.h"

// The small pronunciation files the LuxTTS fuzz target reads beside the
// fuzzed one, which are also its seeds.
namespace lux_tts_fuzz {

inline constexpr const char* kLexicon =
    "hello\th\xC9\x99l\xCB\x88o\xCA\x8A\n"
    "world\tw\xCB\x88\xC9\x9C\xCB\x90ld\n"
    "the\t\xC3\xB0\xC9\x99\t\t\t\xC3\xB0i\n"
    "of\t\xCA\x8Cv\t\t\xC9\x99v\n"
    "record\t\xC9\xB9\xCB\x88\xC9\x9Bk\xC9\x9A\x64\n"
    "cat\tk\xCB\x88\xC3\xA6t\n"
    "going\tg\xCB\x88o\xCA\x8A\xC9\xAA\xC5\x8B\n"
    "to\tt\xCA\x8A\t\t\tt\xC9\x99\n";

inline std::string auxJson() {
  return test_support::lux_tts::auxJson(
      R"({"going to": {"final": "FINAL", "flags": ["$atend"]}, "thank you": {"start": "START"}})",
      R"({"record": {"noun": "NOUN", "verb": "VERB"}})", R"({"verbf": ["to"], "nounf": ["the"], "pause": ["and"]})",
      R"({"a": "\u02c8e\u026a", "b": "b\u02c8i\u02d0", "c": "s\u02c8i\u02d0"})");
}

}  // namespace lux_tts_fuzz
