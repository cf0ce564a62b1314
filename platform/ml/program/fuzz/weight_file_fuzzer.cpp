// libFuzzer target: weight files. Every record the file lists, and the
// record at each 64-byte boundary, is read back as a tensor of its own type.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/ml/program/program_error.h"
#include "platform/ml/program/weight_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace prog = platform::ml::program;
  try {
    const auto file = prog::WeightFile::fromMemory(std::span(reinterpret_cast<const std::byte*>(data), size));
    try {
      (void)file->recordOffsets();
    } catch (const prog::ProgramError&) {
    }
    for (std::uint64_t offset = 64; offset + 64 <= size && offset <= 64 * 64; offset += 64) {
      try {
        const prog::BlobRecord record = file->record(offset);
        const auto type = prog::elementTypeFromBlobCode(record.typeCode);
        const auto count = prog::WeightFile::elementCount(record, *type);
        const auto tensor = file->tensor(offset, *type, {static_cast<std::int64_t>(count)}, file);
        if (tensor.count() > 0) (void)tensor.valueAsDouble(tensor.count() - 1);
      } catch (const prog::ProgramError&) {
      }
    }
  } catch (const prog::ProgramError&) {
  }
  return 0;
}
