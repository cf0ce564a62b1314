// bundle_from_description DESCRIPTION.json OUT_DIR: writes the bundle a
// converted real network describes (see described_bundle.h).
#include <exception>
#include <iostream>

#include "test_support/ml/described_bundle.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bundle_from_description DESCRIPTION.json OUT_DIR\n";
    return 2;
  }
  try {
    std::cout << test_support::ml::writeDescribedBundle(argv[1], argv[2]).string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "bundle_from_description: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
