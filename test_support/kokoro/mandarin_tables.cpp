#include "test_support/kokoro/mandarin_tables.h"

#include "platform/sys/files.h"

namespace test_support::kokoro {

std::filesystem::path mandarinTablesDir() { return KV_MANDARIN_TABLES_DIR; }

std::vector<std::pair<std::string, std::vector<std::string>>> referenceCuts() {
  std::vector<std::pair<std::string, std::vector<std::string>>> cuts;
  const std::string text = platform::sys::readFile(mandarinTablesDir() / "segment_cuts.tsv");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::vector<std::string> words;
    for (std::size_t at = tab + 1; at <= line.size();) {
      std::size_t slash = line.find('/', at);
      if (slash == std::string::npos) slash = line.size();
      words.push_back(line.substr(at, slash - at));
      at = slash + 1;
    }
    cuts.emplace_back(line.substr(0, tab), std::move(words));
  }
  return cuts;
}

}  // namespace test_support::kokoro
