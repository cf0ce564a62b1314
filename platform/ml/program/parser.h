#pragma once

#include <filesystem>
#include <string_view>

#include "platform/ml/program/program.h"

namespace platform::ml::program {

struct ParseOptions {
  // The bundle folder that "@model_path/..." in BLOBFILE references names.
  // Empty: a BLOBFILE reference is an error.
  std::filesystem::path bundleFolder;
  // Deepest nesting of brackets, types, literals and blocks accepted.
  int maxDepth = 64;
};

// Parses model.mil text in either literal dialect (older
// `tensor<string, []>("x")`, newer `string("x")`). BLOBFILE constants are
// read from weight files mapped once per program and kept alive by the
// constants that borrow them. Throws ProgramError with the line and column of
// the fault: `unsupported` for syntax, types or literals this parser does not
// know, `corrupt` for text that ends early, is not program text, or is
// inconsistent (an undefined value, a literal that does not match its type,
// a weight blob that does not match its declaration or lies outside the
// bundle).
Program parseProgram(std::string_view text, const ParseOptions& options = {});

}  // namespace platform::ml::program
