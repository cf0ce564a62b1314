#pragma once

#include <filesystem>

// Writes a compiled ML-program bundle from a description in JSON (the form
// testdata/real_models/onnx_to_bundle.py emits for converted real networks)
// through BundleWriter:
//
//   {"name": "X.mlmodelc", "weights": "file beside the JSON (float32 LE)",
//    "inputs": [{"name", "type", "shape"}], "outputs": ["name", ...],
//    "constants": [{"name", "type": "fp32", "shape", "offset", "count"}],
//    "operations": [{"type", "args": {name: ARG}, "results": [{"name", "type", "shape"}]}]}
//
// ARG is {"v": variable}, {"i32": n}, {"f32": x}, {"b": bool}, {"s": text},
// {"t": {"type", "shape", "values"}} or {"list": [ARG, ...]}. Constants' values
// are read from the weight file at their float offset. Throws
// std::runtime_error on a malformed description.
namespace test_support::ml {

// Writes `<directory>/<name>` and returns its path.
std::filesystem::path writeDescribedBundle(const std::filesystem::path& descriptionJson,
                                           const std::filesystem::path& directory);

}  // namespace test_support::ml
