#include "kestrelvox/diarizer/offline/clustering/centroid_linkage.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/offline/clustering/ahc_clustering.h"
#include "kestrelvox/shared/base/text_format.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/process/process_helpers.h"

namespace {

std::vector<double> linkageOf(const std::vector<double>& data, std::uint64_t n, std::uint64_t d) {
  std::vector<double> out(4 * (n - 1), -7.0);
  EXPECT_EQ(kv_compute_centroid_linkage(data.data(), n, d, out.data(), out.size()), 0u);
  return out;
}

TEST(CentroidLinkageTest, MergesInOrder) {
  EXPECT_EQ(linkageOf({0, 0, 3, 4}, 2, 2), (std::vector<double>{0, 1, 5, 2}));
  // Identical points merge at 0, the lower-numbered candidate first.
  EXPECT_EQ(linkageOf({1, 1, 1, 5}, 4, 1), (std::vector<double>{0, 1, 0, 2, 2, 4, 0, 3, 3, 5, 4, 4}));
  // The first pair's centroid lies nearer the third point than the pair's
  // own distance: the second merge is lower (an inversion) and stays second.
  const auto inverted = linkageOf({0, 0, 2, 0, 1, 1.8}, 3, 2);
  EXPECT_EQ(inverted[0], 0);
  EXPECT_EQ(inverted[1], 1);
  EXPECT_EQ(inverted[2], 2);
  EXPECT_EQ(inverted[4], 2);
  EXPECT_EQ(inverted[5], 3);
  EXPECT_DOUBLE_EQ(inverted[6], 1.8);
  EXPECT_EQ(inverted[7], 3);
}

TEST(CentroidLinkageTest, StatusesLeaveTheOutputUntouched) {
  const std::vector<double> data{0, 0, 1, 0, 0, 1};
  struct Case {
    const char* name;
    const double* data;
    std::uint64_t n, d, length;
    bool nullOut;
    std::uint32_t status;
  };
  const double nanData[] = {0, 0, NAN, 0, 0, 1};
  const std::vector<Case> cases = {
      {"null data", nullptr, 3, 2, 8, false, 1},
      {"null output", data.data(), 3, 2, 8, true, 1},
      {"n 0", data.data(), 0, 2, 0, false, 0},
      {"n 1", data.data(), 1, 2, 0, false, 0},
      {"d 0", data.data(), 3, 0, 8, false, 1},
      {"n 2^31", data.data(), std::uint64_t{1} << 31, 2, 8, false, 2},
      {"n 2^30", data.data(), std::uint64_t{1} << 30, 1, 8, false, 2},
      {"short output", data.data(), 3, 2, 7, false, 3},
      {"NaN", nanData, 3, 2, 8, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(8, -7.0);
    EXPECT_EQ(kv_compute_centroid_linkage(c.data, c.n, c.d, c.nullOut ? nullptr : out.data(), c.length), c.status);
    EXPECT_EQ(out, std::vector<double>(8, -7.0));
  }
  std::vector<double> exact(8, -7.0);
  EXPECT_EQ(kv_compute_centroid_linkage(data.data(), 3, 2, exact.data(), 8), 0u);
  EXPECT_EQ(exact[7], 3);
}

// Our answer to one case of the oracle (centroid_linkage_oracle.py): the
// status and the linkage matrix of the rows on one line, then the AHC ids
// of the rows at each threshold, a line each.
std::string answerOracleCase(const std::filesystem::path& file, const std::vector<double>& thresholds) {
  std::ifstream in(file, std::ios::binary);
  std::uint64_t n = 0, d = 0;
  in.read(reinterpret_cast<char*>(&n), 8);
  in.read(reinterpret_cast<char*>(&d), 8);
  std::vector<double> data(n * d);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * 8));
  if (!in) {
    ADD_FAILURE() << "cannot read " << file;
    return {};
  }
  std::vector<double> linkage(n > 0 ? 4 * (n - 1) : 0);
  const std::uint32_t status = kv_compute_centroid_linkage(data.data(), n, d, linkage.data(), linkage.size());
  std::string answer = std::to_string(status);
  for (const double v : linkage) {
    answer += ' ';
    answer += kestrelvox::formatDouble(v);
  }
  answer += "\n";
  std::vector<std::vector<double>> rows(n);
  for (std::uint64_t i = 0; i < n; ++i) rows[i].assign(data.begin() + i * d, data.begin() + (i + 1) * d);
  const kestrelvox::AHCClustering ahc;
  for (const double threshold : thresholds) {
    const auto ids = ahc.cluster(rows, threshold);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) answer += ' ';
      answer += std::to_string(ids[i]);
    }
    answer += "\n";
  }
  return answer;
}

// The linkage tree and the AHC cut against scipy on random rows: the oracle
// writes the cases, we answer each and the oracle checks the answers.
TEST(CentroidLinkage, ScipyOracle) {
  const std::string oracle = "/usr/bin/python3 " + test_support::process::shellQuoted(KV_CENTROID_LINKAGE_ORACLE);
  test_support::TemporaryDirectory folder;
  const std::string quotedFolder = test_support::process::shellQuoted(folder.path().string());
  const auto problems = test_support::process::runCommand(oracle + " problems " + quotedFolder + " 2>&1");
  ASSERT_EQ(problems.exitCode, 0) << problems.output;

  std::ifstream manifest(folder / "cases.txt");
  std::string line;
  ASSERT_TRUE(std::getline(manifest, line));
  std::vector<double> thresholds;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    double value = 0;
    ASSERT_EQ(std::from_chars(word.data(), word.data() + word.size(), value).ec, std::errc()) << word;
    thresholds.push_back(value);
  }
  std::size_t cases = 0;
  for (std::string name; std::getline(manifest, name);) {
    if (name.empty()) continue;
    test_support::writeTextFile(folder / (name + ".out"), answerOracleCase(folder / name, thresholds));
    ++cases;
  }
  ASSERT_GT(cases, 0u);
  const auto checked = test_support::process::runCommand(oracle + " check " + quotedFolder + " 2>&1");
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
}

}  // namespace
