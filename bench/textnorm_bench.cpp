// Sentence throughput of the text-normalization library through its C
// functions, on a fixed corpus of 10,000 English sentences per direction
// made by a seeded generator (5 to 40 words each):
//   - nemo_normalize_sentence on spoken text (plain words mixed with spoken
//     numbers, money, dates, times, measures and addresses),
//   - nemo_tn_normalize_sentence on written text (digits, amounts, dates,
//     times, units, telephone numbers and web addresses),
// each on 1 thread and on N threads (the corpus split between them), with no
// custom rules and with 100. Then the time per megabyte of long inputs made
// of one phrase repeated. Each figure is repeated; the minimum and the median
// are printed. No peer exists on this machine.
//
//   textnorm_bench [repeats=5] [threads=8]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "textnorm_corpus.h"
#include "textnorm/include/textnorm.h"

namespace {

using bench::pick;
using bench::kPlainWords;
using bench::writtenCorpus;
using Clock = std::chrono::steady_clock;

struct Figures {
  double min = 0;
  double median = 0;
  double cpu = 0;  // processor seconds of the whole process per run, minimum
};

double processorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall-clock minimum and median, and the processor time of the cheapest run:
// on a machine shared with other work, threads that do not serialise show as
// processor time that does not grow with their number.
Figures timed(int repeats, const std::function<void()>& run) {
  std::vector<double> times;
  double cpu = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const double cpuStart = processorSeconds();
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    cpu = std::min(cpu, processorSeconds() - cpuStart);
  }
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2], cpu};
}

std::vector<std::string> spokenCorpus(std::size_t count) {
  static const char* const kSpoken[] = {
      "twenty five dollars",        "five dollars and fifty cents", "may fifth",
      "the twenty first of march",  "half past two",                "ten thirty p m",
      "two point five kilograms",   "sixty kilometers per hour",    "one hundred and five",
      "nineteen eighty four",       "three thousand two hundred",   "first",
      "john dot smith at example dot com", "question mark",         "two point five million dollars",
      "quarter to five",            "minus twelve",                 "fifty percent"};
  return bench::mixedCorpus(count, kSpoken, 103, "");
}

// Runs `function` over the corpus split between `threads` threads.
void runCorpus(const std::vector<std::string>& corpus, int threads, char* (*function)(const char*)) {
  std::vector<std::thread> workers;
  const std::size_t share = (corpus.size() + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::size_t begin = static_cast<std::size_t>(t) * share;
      const std::size_t end = std::min(corpus.size(), begin + share);
      for (std::size_t i = begin; i < end; ++i) nemo_free_string(function(corpus[i].c_str()));
    });
  }
  for (auto& worker : workers) worker.join();
}

void addRules(int count) {
  nemo_clear_rules();
  for (int i = 0; i < count; ++i) {
    const std::string spoken = "custom phrase number " + std::to_string(i);
    const std::string written = "CP" + std::to_string(i);
    nemo_add_rule(spoken.c_str(), written.c_str());
  }
}

std::string repeatTo(const std::string& piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = bench::numberArgument(argc, argv, 1, 5);
  const int threads = bench::numberArgument(argc, argv, 2, 8);
  const auto spoken = spokenCorpus(10000);
  const auto written = writtenCorpus(10000);
  std::printf("corpus: 10000 sentences per direction; repeats %d; %u hardware threads\n", repeats,
              std::thread::hardware_concurrency());
  for (int rules : {0, 100}) {
    addRules(rules);
    for (const auto& [name, corpus, function] :
         {std::tuple{"nemo_normalize_sentence", &spoken, &nemo_normalize_sentence},
          std::tuple{"nemo_tn_normalize_sentence", &written, &nemo_tn_normalize_sentence}}) {
      const Figures one = timed(repeats, [&] { runCorpus(*corpus, 1, function); });
      const Figures many = timed(repeats, [&] { runCorpus(*corpus, threads, function); });
      const double n = static_cast<double>(corpus->size());
      std::printf("%-27s rules %3d: 1 thread %8.0f sentences/s (median %8.0f); %d threads %8.0f (median %8.0f); "
                  "speed-up %.2f; processor time %.2f s on 1 thread, %.2f s on %d\n",
                  name, rules, n / one.min, n / one.median, threads, n / many.min, n / many.median,
                  one.min / many.min, one.cpu, many.cpu, threads);
    }
  }
  nemo_clear_rules();
  const std::size_t megabyte = 1 << 20;
  for (const char* phrase : {"quarter past ", " dollars", " o'clock", "minus "}) {
    const std::string big = repeatTo(phrase, megabyte);
    const std::string sentence = repeatTo(phrase, 64 << 10);
    const Figures expression = timed(repeats, [&] { nemo_free_string(nemo_normalize(big.c_str())); });
    const Figures tn = timed(repeats, [&] { nemo_free_string(nemo_tn_normalize(big.c_str())); });
    const Figures inSentence = timed(repeats, [&] { nemo_free_string(nemo_normalize_sentence(sentence.c_str())); });
    const Figures tnSentence = timed(repeats, [&] { nemo_free_string(nemo_tn_normalize_sentence(sentence.c_str())); });
    const double perMb = static_cast<double>(megabyte) / static_cast<double>(sentence.size());
    std::printf("\"%s\" repeated: nemo_normalize %.3f s/MB, nemo_tn_normalize %.3f s/MB, "
                "nemo_normalize_sentence %.3f s/MB, nemo_tn_normalize_sentence %.3f s/MB (min)\n",
                phrase, expression.min, tn.min, inSentence.min * perMb, tnSentence.min * perMb);
  }
  return 0;
}
