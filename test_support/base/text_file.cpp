#include "test_support/base/text_file.h"

#include <fstream>
#include <stdexcept>

namespace test_support {

void writeTextFile(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + path.string());
}

}  // namespace test_support
