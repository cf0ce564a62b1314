// The Mandarin front end's throughput on a long mixed text (Hanzi, numbers,
// punctuation) with the tables built from Debian data: MandarinG2P::phonemize
// without the polyphone model, then with the synthetic one at no cost, and
// MandarinHmmSegmenter::segment on each Hanzi run of the text. python3-jieba
// runs on the same text in the same run (jieba.cut with its HMM, and
// jieba.finalseg.cut, which cuts the text into Hanzi runs itself, through
// /usr/bin/python3 and mandarin_g2p_bench_jieba.py beside this file). Prints
// the minimum and median of repeated runs in characters of the text per
// second, and the ratios.
//
//   mandarin_g2p_bench [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2p.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/kokoro/mandarin_tables.h"
#include "test_support/kokoro/synthetic_g2pw.h"

#ifndef KV_MANDARIN_JIEBA_SCRIPT
#define KV_MANDARIN_JIEBA_SCRIPT "bench/mandarin_g2p_bench_jieba.py"
#endif

namespace {

using namespace kestrelvox;

constexpr const char* kSentences[] = {
    "南京市长江大桥于1968年12月29日全面建成通车。",
    "我们今天去公园散步，天气非常好！",
    "他在北京大学学习经济，每个月的生活费是1500元。",
    "这个问题非常复杂，需要时间：大约3.5小时。",
    "明天的天气应该很好，气温在18到25度之间。",
    "我喜欢听音乐和看电影，尤其是周末的晚上。",
    "中国人民银行发布了新的政策，利率下调了0.25%。",
    "老师正在给学生上课，教室里有42个学生。",
    "我们一起去吃饭吧？那家餐厅在2楼。",
    "这家公司的产品质量很高，价格是$199.99。",
    "小明的爸爸是一名医生，工作已经20年了。",
    "城市的交通越来越拥挤，早上8:30最堵。",
    "他们正在讨论明年的计划（包括预算和人员）。",
    "孩子们在操场上踢足球，比分是3/4。",
    "图书馆里有很多新书，一共有12000本。",
};

struct Timing {
  double min;
  double median;
};

Timing summarize(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  const std::size_t m = seconds.size() / 2;
  return {seconds.front(), seconds.size() % 2 ? seconds[m] : (seconds[m - 1] + seconds[m]) / 2};
}

Timing timed(int repeats, const std::function<void()>& body) {
  body();  // warm-up
  std::vector<double> seconds;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return summarize(seconds);
}

void print(const char* name, Timing t, double characters) {
  std::printf("%-34s %10.3f M chars/s (best) %10.3f M chars/s (median)\n", name, characters / t.min / 1e6,
              characters / t.median / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string mixed;
  while (graphemeCount(mixed) < 8400) {
    for (const char* sentence : kSentences) mixed += sentence;
  }
  // The Hanzi runs of the text, as the front end hands them to the segmenter.
  std::vector<std::string> runs(1);
  for (char32_t scalar : unicodeScalars(mixed)) {
    const std::string character = utf8FromScalars(std::u32string(1, scalar));
    if (MandarinG2P::looksLikeHanzi(character)) {
      runs.back() += character;
    } else if (!runs.back().empty()) {
      runs.emplace_back();
    }
  }
  const double mixedChars = static_cast<double>(graphemeCount(mixed));

  const std::filesystem::path tables = test_support::kokoro::mandarinTablesDir();
  const MandarinPinyinDict dict =
      MandarinPinyinDict::load(tables / "pinyin_single.bin", tables / "pinyin_phrases.bin");
  const MandarinHmmSegmenter segmenter(MandarinHmmTables::load(tables));
  const MandarinG2P plain(dict, segmenter, nullptr);

  test_support::kokoro::SyntheticG2pw kit;
  test_support::TemporaryDirectory folder;
  kit.writeAssets(folder.path());
  kit.program().setRecordCalls(false);
  auto model = std::make_shared<MandarinG2pwModel>(platform::ml::Model::load(folder / "g2pw.mlmodelc"),
                                                   MandarinBertTokenizer::load(folder / "vocab.txt"),
                                                   MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt"));
  const MandarinG2P withModel(dict, segmenter, model);

  std::printf("text: %.0f characters, %zu Hanzi runs; %d timed runs each\n", mixedChars, runs.size(), repeats);
  std::size_t sink = 0;
  const Timing phonemize = timed(repeats, [&] { sink += plain.phonemize(mixed).size(); });
  const Timing phonemizeModel = timed(repeats, [&] { sink += withModel.phonemize(mixed).size(); });
  const Timing segment = timed(repeats, [&] {
    for (const std::string& run : runs) sink += segmenter.segment(run).size();
  });

  const auto dir = std::filesystem::temp_directory_path() / ("mandarin_g2p_bench_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "mixed.txt", std::ios::binary) << mixed;
  const std::string command = "/usr/bin/python3 '" + std::string(KV_MANDARIN_JIEBA_SCRIPT) + "' '" +
                              (dir / "mixed.txt").string() + "' " +
                              std::to_string(repeats) + " 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
    if (pclose(pipe) != 0) output.clear();
  }
  std::filesystem::remove_all(dir);

  Timing cut{0, 0}, finalseg{0, 0};
  std::istringstream lines(output);
  lines.imbue(std::locale::classic());
  std::string name;
  while (lines >> name) {
    Timing t{};
    lines >> t.min >> t.median;
    if (name == "cut") cut = t;
    if (name == "finalseg") finalseg = t;
  }

  print("phonemize (dictionary only)", phonemize, mixedChars);
  print("phonemize (synthetic g2pW)", phonemizeModel, mixedChars);
  print("segment (each Hanzi run)", segment, mixedChars);
  if (cut.min > 0 && finalseg.min > 0) {
    print("jieba.cut (HMM)", cut, mixedChars);
    print("jieba.finalseg.cut", finalseg, mixedChars);
    std::printf("phonemize / jieba.cut: %.2fx (best) %.2fx (median); with g2pW %.2fx (best) %.2fx (median)\n",
                cut.min / phonemize.min, cut.median / phonemize.median, cut.min / phonemizeModel.min,
                cut.median / phonemizeModel.median);
    std::printf("segment / finalseg.cut: %.2fx (best) %.2fx (median)\n", finalseg.min / segment.min,
                finalseg.median / segment.median);
  } else {
    std::printf("python3-jieba did not run\n");
  }
  return sink == 0 ? 1 : 0;
}
