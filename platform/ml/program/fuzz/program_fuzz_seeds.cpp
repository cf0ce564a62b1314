// Writes the seeds of the program-run fuzz target that the shared fixtures
// lack: programs whose kernels approximate exp (the activations, softmax,
// attention, an LSTM step) applied to an input, each followed by a NUL and
// input values that include NaN, both infinities and the largest floats.
#include <string>
#include <utility>

#include "test_support/fuzz/fuzz_input.h"

namespace {

std::string program(const std::string& input, const std::string& body, const std::string& outputs) {
  return "program(1.3)\n{\n  func main<ios18>(" + input + ") {\n    " + body + "\n  } -> (" + outputs + ");\n}\n";
}

// After the NUL, one byte per element: NaN, -inf, +inf, the lowest and the
// largest float, 88.5, -88.5, 0 and two ordinary numbers (see valueOf in
// program_run_fuzzer.cpp).
const std::string kValues("\0\x04\x07\x06\x09\x08\x0c\x0d\x00\x90\x70", 11);

}  // namespace

int main(int argc, char** argv) {
  const test_support::fuzz::SeedFolder seeds(test_support::fuzz::corpusRoot(argc, argv), "program_run_fuzzer");
  const std::string x = "tensor<fp32, [2, 8]> x";
  const std::pair<const char*, std::string> cases[] = {
      {"sigmoid", program(x, "tensor<fp32, [2, 8]> y = sigmoid(x = x);", "y")},
      {"silu", program(x, "tensor<fp32, [2, 8]> y = silu(x = x);", "y")},
      {"tanh", program(x, "tensor<fp32, [2, 8]> y = tanh(x = x);", "y")},
      {"gelu-exact", program(x, "tensor<fp32, [2, 8]> y = gelu(x = x, mode = string(\"EXACT\"));", "y")},
      {"gelu-tanh", program(x, "tensor<fp32, [2, 8]> y = gelu(x = x, mode = string(\"TANH_APPROXIMATION\"));", "y")},
      {"gelu-sigmoid",
       program(x, "tensor<fp32, [2, 8]> y = gelu(x = x, mode = string(\"SIGMOID_APPROXIMATION\"));", "y")},
      {"softmax", program(x, "tensor<fp32, [2, 8]> y = softmax(x = x, axis = int32(-1));", "y")},
      {"attention",
       program("tensor<fp32, [1, 2, 2]> q",
               "tensor<fp32, [1, 2, 1]> y = scaled_dot_product_attention(query = q, key = tensor<fp32, [1, 2, 2]>([[[1, "
               "0], [0, 1]]]), value = tensor<fp32, [1, 2, 1]>([[[10], [20]]]));",
               "y")},
      {"lstm",
       program("tensor<fp32, [2, 1, 1]> x",
               "tensor<fp32, [2, 1, 1]> y, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c = lstm(x = x, initial_h = "
               "tensor<fp32, [1, 1]>([[0]]), initial_c = tensor<fp32, [1, 1]>([[0]]), weight_ih = tensor<fp32, [4, "
               "1]>([[1], [1], [1], [1]]), weight_hh = tensor<fp32, [4, 1]>([[1], [1], [1], [1]]), direction = "
               "string(\"forward\"), output_sequence = bool(true), recurrent_activation = string(\"sigmoid\"), "
               "cell_activation = string(\"tanh\"), activation = string(\"tanh\"));",
               "y")},
  };
  for (const auto& [name, text] : cases) seeds.add(name, text + kValues);
  return 0;
}
