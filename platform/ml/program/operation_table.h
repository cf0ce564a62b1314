#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/program/bundle.h"

namespace platform::ml::program {

// Whether the interpreter executes operations of this type.
bool isImplemented(std::string_view operationType);

// The name of the function a load runs: `functionName` when given, else the
// bundle's default function, else "main", else the first function.
std::string selectedFunction(const Program& program, const std::optional<std::string>& functionName,
                             const std::string& defaultName);

// The first operation (in program order, nested blocks included) of the
// function `functionName` (none: the default) — or of every stage of a
// pipeline — that the interpreter cannot execute, described as
// "operation 'x' (model.mil line L, column C)"; none when all can run.
std::optional<std::string> firstUnimplementedOperation(const Bundle& bundle,
                                                       const std::optional<std::string>& functionName);

}  // namespace platform::ml::program
