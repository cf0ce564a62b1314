#include "kestrelvox/asr/parakeet/sliding_window/ctc/arpa_word_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrelvox {
namespace {

using Rows = std::map<std::string, std::map<std::string, ARPAEntry>>;

Rows contents(const ARPABigramTable& table) {
  Rows rows;
  for (const auto& [first, row] : table) {
    auto& pairs = rows[std::string(first)];
    for (const auto& [second, entry] : row) pairs.emplace(std::string(second), entry);
  }
  return rows;
}

void expectSame(const ARPABigramTable& table, const Rows& expected) {
  EXPECT_EQ(contents(table), expected);
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& [first, pairs] : expected) {
    ASSERT_TRUE(table.contains(first)) << first;
    const auto row = table.at(first);
    EXPECT_EQ(row.size(), pairs.size()) << first;
    for (const auto& [second, entry] : pairs) {
      EXPECT_EQ(row.at(second), entry) << first << " " << second;
      EXPECT_NE(row.find(second), row.end());
      ASSERT_NE(table.find(first, second), nullptr);
      EXPECT_EQ(*table.find(first, second), entry);
    }
    EXPECT_FALSE(row.contains("never added"));
  }
}

// Rows of a few first words filled in turn, so that each outgrows its run
// and moves while the others wait behind it; pairs added out of order, again
// and through both ways in.
TEST(ARPABigramTableTest, BehavesAsAMapOfMapsWhateverTheOrderOfAdding) {
  std::mt19937 random(7);
  const auto word = [&](int count) {
    std::string name(1, 'w');
    name += std::to_string(std::uniform_int_distribution<int>(0, count)(random));
    return name;
  };
  ARPABigramTable table;
  Rows expected;
  for (int step = 0; step < 5000; ++step) {
    const std::string first = word(12);
    const std::string second = word(400);
    const ARPAEntry entry{static_cast<float>(step), -static_cast<float>(step)};
    if (step % 3 == 0) {
      table[first][second] = entry;
    } else {
      EXPECT_EQ(table[first].insert_or_assign(second, entry), !expected[first].contains(second));
    }
    expected[first][second] = entry;
    if (step % 997 == 0) {
      // A row without pairs is a row.
      std::string empty = "empty row ";
      empty += std::to_string(step);
      (void)table[empty];
      expected[empty];
    }
  }
  expectSame(table, expected);

  // The same pairs added in another order make an equal table.
  ARPABigramTable reversed;
  for (auto row = expected.rbegin(); row != expected.rend(); ++row) {
    auto target = reversed[row->first];
    for (auto pair = row->second.rbegin(); pair != row->second.rend(); ++pair) target[pair->first] = pair->second;
  }
  EXPECT_EQ(reversed, table);
  ARPABigramTable copy = table;
  EXPECT_EQ(copy, table);
  const ARPABigramTable moved = std::move(copy);
  EXPECT_EQ(moved, table);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from table is empty and usable
  copy["w1"]["w2"] = ARPAEntry{1, 2};
  EXPECT_EQ(copy.size(), 1u);
  reversed["w3"]["w5"].logProb += 1;
  EXPECT_FALSE(reversed == table);
  EXPECT_FALSE(table == ARPABigramTable());

  EXPECT_THROW((void)table.at("absent"), std::out_of_range);
  EXPECT_THROW((void)table.at("w3").at("absent"), std::out_of_range);
  EXPECT_EQ(table.find("absent"), table.end());
  EXPECT_EQ(table.find("absent", "w1"), nullptr);
}

TEST(ARPAWordTableTest, BehavesAsAMapAndIteratesInTheOrderOfAdding) {
  ARPAWordTable table;
  std::map<std::string, ARPAEntry> expected;
  std::vector<std::string> order;
  for (int i = 0; i < 3000; ++i) {
    // Words of every length up to 44 bytes, each added twice, both ways.
    const int n = i % 1500;
    const std::string word = std::string(static_cast<std::size_t>(n % 41), 'x') + std::to_string(n);
    const ARPAEntry entry{static_cast<float>(i), 0.5f};
    const bool isNew = !expected.contains(word);
    if (isNew) order.push_back(word);
    if (i % 2 == 0) {
      EXPECT_EQ(table.insert_or_assign(word, entry), isNew) << word;
    } else {
      table[word] = entry;
    }
    expected[word] = entry;
  }
  ASSERT_EQ(table.size(), expected.size());
  std::size_t at = 0;
  for (const auto& [word, entry] : table) {
    ASSERT_LT(at, order.size());
    EXPECT_EQ(word, order[at++]);
    EXPECT_EQ(entry, expected.at(std::string(word)));
  }
  for (const auto& [word, entry] : expected) EXPECT_EQ(table.at(word), entry);
  EXPECT_THROW((void)table.at("absent"), std::out_of_range);
  EXPECT_EQ(table.find("absent"), table.end());
  EXPECT_EQ(table["new"], ARPAEntry{});
  EXPECT_TRUE(table.contains("new"));
}

}  // namespace
}  // namespace kestrelvox
