#include "platform/ml/program/operation_table.h"

#include "platform/ml/program/operation_kernel.h"

namespace platform::ml::program {

bool isImplemented(std::string_view operationType) { return findOperation(operationType) != nullptr; }

std::string selectedFunction(const Program& program, const std::optional<std::string>& name,
                             const std::string& defaultName) {
  if (name && !name->empty()) return *name;
  if (!defaultName.empty() && program.function(defaultName) != nullptr) return defaultName;
  if (program.function("main") != nullptr || program.functions.empty()) return "main";
  return program.functions.front().name;
}

std::optional<std::string> firstUnimplementedOperation(const Bundle& bundle,
                                                       const std::optional<std::string>& functionName) {
  if (bundle.isPipeline()) {
    for (const auto& stage : bundle.stages) {
      if (auto found = firstUnimplementedOperation(stage, std::nullopt)) return found;
    }
    return std::nullopt;
  }
  const Function* function =
      bundle.program->function(selectedFunction(*bundle.program, functionName, bundle.description.defaultFunctionName));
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
