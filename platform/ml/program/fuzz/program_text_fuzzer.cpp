// libFuzzer target: model.mil text, with BLOBFILE references resolved against
// a bundle folder holding a small weight file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/ml/program/bundle_description.h"
#include "platform/ml/program/parser.h"
#include "platform/ml/program/program_error.h"
#include "test_support/ml/bundle_writer.h"

namespace {

namespace prog = platform::ml::program;

std::filesystem::path makeBundle() {
  char pattern[] = "/tmp/program-text-fuzzer-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) std::abort();
  const std::filesystem::path bundle = std::filesystem::path(dir) / "F.mlmodelc";
  std::filesystem::create_directories(bundle / "weights");
  test_support::ml::WeightFileWriter w;
  w.add(prog::ElementType::fp32, {1, 2, 3, 4});      // 64
  w.add(prog::ElementType::int8, {-1, 2, -3, 4});    // 192
  w.add(prog::ElementType::uint3, {1, 2, 3, 4, 5});  // 320
  w.add(prog::ElementType::fp16, {0.5, 1.5});        // 448
  const auto bytes = w.bytes();
  std::ofstream(bundle / "weights" / "weight.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bundle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path bundle = makeBundle();
  prog::ParseOptions options;
  options.bundleFolder = bundle;
  try {
    const prog::Program program =
        prog::parseProgram(std::string_view(reinterpret_cast<const char*>(data), size), options);
    std::size_t operations = 0;
    for (const auto& f : program.functions) {
      prog::forEachOperation(f.body, [&](const prog::Operation&) { ++operations; });
    }
    (void)prog::describeProgram(program);
    (void)operations;
  } catch (const prog::ProgramError&) {
  }
  return 0;
}
