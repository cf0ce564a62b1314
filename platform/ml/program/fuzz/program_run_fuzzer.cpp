// libFuzzer target: model.mil text bound for execution and run once
// (flexible dimensions as 2). Binding evaluates every constant operation, so
// kernels meet whatever the text declares, and the inputs hold what the
// fuzzer chooses: the bytes after the text's first NUL, one per element
// (repeated as often as the inputs need them; none leaves zeros), pick each
// element's value, infinities and NaN among them.
#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/ml/ml_error.h"
#include "platform/ml/program/interpreter.h"
#include "platform/ml/program/kernel_support.h"
#include "platform/ml/program/parser.h"
#include "platform/ml/program/program_error.h"

namespace prog = platform::ml::program;

namespace {

// A byte below 16 is a value kernels must survive; the others are small
// numbers in steps of 1/8.
float valueOf(std::uint8_t byte) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  static const float special[16] = {0.0f, -0.0f, 1.0f, -1.0f, nan, -nan, inf, -inf,
                                    FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, 88.5f, -88.5f, 65504.0f, 1e-8f};
  return byte < 16 ? special[byte] : static_cast<float>(byte - 136) / 8.0f;
}

// Fills `v` from `values`, continuing at `next`. Types without a numeric
// storage keep zeros.
void fill(prog::TensorValue& v, std::span<const std::uint8_t> values, std::size_t& next) {
  std::fill(v.data, v.data + v.byteSize(), std::byte{0});
  if (values.empty() || !prog::detail::isNumeric(v.type)) return;
  prog::detail::withStorage(v.type, [&](auto zero) {
    using T = decltype(zero);
    T* out = v.mutableAs<T>();
    for (std::int64_t i = 0; i < v.count; ++i) {
      out[i] = prog::detail::fromFloat<T>(valueOf(values[next++ % values.size()]));
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* end = data + size;
  const auto* nul = std::find(data, end, std::uint8_t{0});
  const std::string_view text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(nul - data));
  const std::span<const std::uint8_t> values(nul == end ? end : nul + 1, end);
  try {
    auto program = std::make_shared<const prog::Program>(prog::parseProgram(text));
    for (const auto& f : program->functions) {
      try {
        const auto function = prog::ExecutableFunction::compile(program, f.name);
        std::vector<prog::TensorValue> inputs;
        std::size_t next = 0;
        for (const auto& port : function->inputs()) {
          prog::Dims shape;
          for (const auto& d : port.declared->shape) shape.push(d.isFixed() ? d.size : 2);
          if (port.type == prog::ElementType::string || prog::checkedCount(shape.span()) > (1 << 20)) return 0;
          prog::TensorValue v = prog::TensorValue::allocate(port.type, shape);
          fill(v, values, next);
          inputs.push_back(std::move(v));
        }
        function->run(std::move(inputs));
      } catch (const prog::ProgramError&) {
      } catch (const platform::ml::MLError&) {
      }
    }
  } catch (const prog::ProgramError&) {
  } catch (const std::length_error&) {
  }
  return 0;
}
