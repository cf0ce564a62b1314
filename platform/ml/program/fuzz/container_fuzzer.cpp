// libFuzzer target: coremldata.bin and metadata.json decoding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/ml/program/bundle_description.h"
#include "platform/ml/program/program_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace prog = platform::ml::program;
  try {
    (void)prog::readContainer(std::span(reinterpret_cast<const std::byte*>(data), size));
  } catch (const prog::ProgramError&) {
  }
  try {
    (void)prog::readMetadataJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const prog::ProgramError&) {
  }
  return 0;
}
