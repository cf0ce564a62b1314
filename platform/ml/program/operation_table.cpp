#include "platform/ml/program/operation_table.h"

namespace platform::ml::program {

bool isImplemented(std::string_view /*operationType*/) {
  // No operation has a kernel yet.
  return false;
}

namespace {

const Function* chosenFunction(const Program& program, const std::optional<std::string>& name,
                               const std::string& defaultName) {
  if (name && !name->empty()) return program.function(*name);
  if (!defaultName.empty()) {
    if (const Function* f = program.function(defaultName)) return f;
  }
  if (const Function* f = program.function("main")) return f;
  return program.functions.empty() ? nullptr : &program.functions.front();
}

}  // namespace

std::optional<std::string> firstUnimplementedOperation(const Bundle& bundle,
                                                       const std::optional<std::string>& functionName) {
  if (bundle.isPipeline()) {
    for (const auto& stage : bundle.stages) {
      if (auto found = firstUnimplementedOperation(stage, std::nullopt)) return found;
    }
    return std::nullopt;
  }
  const Function* function = chosenFunction(*bundle.program, functionName, bundle.description.defaultFunctionName);
  if (function == nullptr) return std::nullopt;
  std::optional<std::string> found;
  forEachOperation(function->body, [&](const Operation& op) {
    if (found || isImplemented(op.type)) return;
    found = "operation '" + op.type + "' (" + bundle.programFile + " line " + std::to_string(op.location.line) +
            ", column " + std::to_string(op.location.column) + ")";
  });
  return found;
}

}  // namespace platform::ml::program
