// The grammar path of the text-normalization library:
//   1. engine::apply with the English classify grammar on texts of 100 B,
//      1 KB and 10 KB, against the command-line tools on the same grammar
//      file and text (fstcompile of the text's acceptor, fstcompose,
//      fstshortestpath, fstprint), timed in the same run; only texts whose
//      outputs agree are reported. The engine's time is split between
//      composition, connection, epsilon removal and the search.
//   2. nemo_tn_fst(..., "en") sentences per second on 1,000 written-form
//      sentences.
//   3. Resident memory of each language's grammars, loaded by its first call
//      (measured first, before anything else is loaded), against their
//      decompressed size.
//
//   textnorm_fst_bench [repeats=5]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_args.h"
#include "platform/sys/system_stats.h"
#include "textnorm/include/textnorm.h"
#include "textnorm_corpus.h"
#include "textnorm/src/fst/embedded.h"
#include "textnorm/src/fst/engine.h"
#include "textnorm/src/fst/grammar.h"
#include "textnorm/src/fst/grammars.h"

namespace {

using Clock = std::chrono::steady_clock;

double minimumSeconds(int repeats, const std::function<void()>& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::string textOfSize(std::size_t bytes) {
  std::string text;
  for (const std::string& sentence : bench::writtenCorpus(2000)) {
    if (text.size() + sentence.size() + 1 > bytes) break;
    if (!text.empty()) text += ' ';
    text += sentence;
  }
  return text;
}

// The command-line pipeline's output for `text`: the best path's output
// labels read back from fstprint, walked from the start state.
std::string pipeline(const std::filesystem::path& dir, const std::string& grammar, const std::string& text) {
  {
    std::ofstream acceptor(dir / "input.txt");
    for (std::size_t i = 0; i < text.size(); ++i) {
      const int b = static_cast<unsigned char>(text[i]);
      acceptor << i << ' ' << i + 1 << ' ' << b << ' ' << b << '\n';
    }
    acceptor << text.size() << '\n';
  }
  const std::string command = "fstcompile '" + (dir / "input.txt").string() + "' | fstcompose - '" + grammar +
                              "' | fstshortestpath | fstprint > '" + (dir / "best.txt").string() + "'";
  if (std::system(command.c_str()) != 0) return "<pipeline failed>";
  std::ifstream printed(dir / "best.txt");
  std::map<long, std::pair<long, int>> next;  // state -> (target, output label)
  long start = -1;
  std::string line;
  while (std::getline(printed, line)) {
    std::istringstream fields(line);
    long from = 0;
    long to = 0;
    int in = 0;
    int out = 0;
    if (!(fields >> from)) continue;
    if (start < 0) start = from;
    if (fields >> to >> in >> out) next[from] = {to, out};
  }
  std::string output;
  for (long s = start; next.count(s) != 0 && output.size() <= 16 * text.size() + 1024; s = next[s].first) {
    if (next[s].second != 0) output.push_back(static_cast<char>(next[s].second));
  }
  return output;
}

long residentBytes() { return static_cast<long>(platform::sys::currentResidentMemoryBytes().value_or(0)); }

}  // namespace

int main(int argc, char** argv) {
  const int repeats = bench::numberArgument(argc, argv, 1, 5);
  const std::string grammarFile = std::string(KV_FST_GRAMMARS) + "/en_classify.fst";
  const auto dir = std::filesystem::temp_directory_path() / ("textnorm_fst_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("load average %.2f %.2f %.2f; repeats %d (minimum reported)\n", load[0], load[1], load[2], repeats);

  std::printf("resident memory of each language's grammars (after its first call) against their decompressed size\n");
  std::map<std::string, long> decompressed;
  for (const auto& member : textnorm::fst::embedded::kMembers) {
    const auto bytes = textnorm::fst::gunzip({reinterpret_cast<const char*>(member.data), member.size});
    decompressed[std::string(member.name).substr(0, 2)] += bytes ? static_cast<long>(bytes->size()) : 0;
  }
  for (const char* language : {"en", "de", "es", "fr", "hi", "ja", "zh"}) {
    const long before = residentBytes();
    nemo_free_string(nemo_tn_fst("1 2 3", language));
    const long after = residentBytes();
    std::printf("%s: %8.2f MB resident, %8.2f MB decompressed, ratio %.2f\n", language, (after - before) / 1e6,
                decompressed[language] / 1e6, static_cast<double>(after - before) / static_cast<double>(decompressed[language]));
  }
  const auto& classify = textnorm::fst::en::CLASSIFY();
  std::printf("\nengine::apply (English classify) against fstcompile | fstcompose | fstshortestpath | fstprint\n");
  for (std::size_t size : {100, 1000, 10000}) {
    const std::string text = textOfSize(size);
    const auto ours = textnorm::fst::engine::apply(classify, text);
    const std::string theirs = pipeline(dir, grammarFile, text);
    if (!ours || *ours != theirs) {
      std::printf("%6zu B: outputs differ, not reported\n", text.size());
      continue;
    }
    const double engineSeconds = minimumSeconds(repeats, [&] { textnorm::fst::engine::apply(classify, text); });
    const double pipelineSeconds = minimumSeconds(repeats, [&] { pipeline(dir, grammarFile, text); });
    textnorm::fst::engine::StageTimes stages;
    textnorm::fst::engine::apply(classify, text, textnorm::fst::engine::kStateBudget, &stages);
    const double total = stages.composition + stages.connection + stages.epsilonRemoval + stages.search;
    std::printf("%6zu B: engine %8.3f ms, pipeline %8.3f ms, pipeline/engine %.2fx; %zu composed states; "
                "composition %.0f%%, connection %.0f%%, epsilon removal %.0f%%, search %.0f%%\n",
                text.size(), engineSeconds * 1e3, pipelineSeconds * 1e3, pipelineSeconds / engineSeconds,
                stages.states, 100 * stages.composition / total, 100 * stages.connection / total,
                100 * stages.epsilonRemoval / total, 100 * stages.search / total);
  }

  const auto sentences = bench::writtenCorpus(1000);
  const double corpusSeconds = minimumSeconds(repeats, [&] {
    for (const std::string& s : sentences) nemo_free_string(nemo_tn_fst(s.c_str(), "en"));
  });
  std::printf("\nnemo_tn_fst(\"en\"): %.0f sentences/s on %zu written-form sentences\n",
              static_cast<double>(sentences.size()) / corpusSeconds, sentences.size());

  std::filesystem::remove_all(dir);
  return 0;
}
