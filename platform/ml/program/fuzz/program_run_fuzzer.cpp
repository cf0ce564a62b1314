// libFuzzer target: model.mil text bound for execution and run once on zero
// inputs (flexible dimensions as 2). Binding evaluates every constant
// operation, so kernels meet whatever the text declares.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/ml/ml_error.h"
#include "platform/ml/program/interpreter.h"
#include "platform/ml/program/parser.h"
#include "platform/ml/program/program_error.h"

namespace prog = platform::ml::program;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto program = std::make_shared<const prog::Program>(
        prog::parseProgram(std::string_view(reinterpret_cast<const char*>(data), size)));
    for (const auto& f : program->functions) {
      try {
        const auto function = prog::ExecutableFunction::compile(program, f.name);
        std::vector<prog::TensorValue> inputs;
        for (const auto& port : function->inputs()) {
          prog::Dims shape;
          for (const auto& d : port.declared->shape) shape.push(d.isFixed() ? d.size : 2);
          if (port.type == prog::ElementType::string || prog::checkedCount(shape.span()) > (1 << 20)) return 0;
          prog::TensorValue v = prog::TensorValue::allocate(port.type, shape);
          std::fill(v.data, v.data + v.byteSize(), std::byte{0});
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
