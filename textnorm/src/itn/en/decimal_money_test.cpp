#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/src/itn/en/decimal.h"
#include "textnorm/src/itn/en/money.h"

namespace textnorm::itn::en {
namespace {

struct AmountRow {
  std::string text;
  std::optional<std::string> expected;
};

TEST(ItnDecimal, Readings) {
  const AmountRow rows[] = {
      {"two point five", "2.5"},
      {"zero point five", "0.5"},
      {"point five", ".5"},
      {"minus point five", "-.5"},
      {"negative point five", "-.5"},
      {"minus two point oh five", "-2.05"},
      {"two point", std::nullopt},
      {"two point twenty five", "2.205"},
      {"one point two five", "1.25"},
      {"five million", "5 million"},
      {"Five MILLION", "5 MILLION"},
      {"two point five billion", "2.5 billion"},
      {"minus two point five million", "-2.5 million"},
      {"minus five million", std::nullopt},
      {"million", std::nullopt},
      {"a thousand", std::nullopt},
      {"one thousand", "1 thousand"},
      {"ten quintillion", std::nullopt},
  };
  for (const AmountRow& row : rows) EXPECT_EQ(decimal::parse(row.text), row.expected) << row.text;
}

TEST(ItnMoney, Readings) {
  const AmountRow rows[] = {
      {"one dollars", std::nullopt},
      {"one dollar", "$1"},
      {"a dollar", std::nullopt},
      {"five cent", std::nullopt},
      {"one cent", "$0.01"},
      {"zero cents", "$0.00"},
      {"five cents", "$0.05"},
      {"fifty cents", "$0.50"},
      {"one hundred cents", "$0.100"},
      {"five yen", std::nullopt},
      {"five million yen", "\xC2\xA5" "5 million"},
      {"ten billion yen", "\xC2\xA5" "10 billion"},
      {"five million won", "\xE2\x82\xA9" "5 million"},
      {"two point five million yuan", "2.5 million yuan"},
      {"five million yuan", "5 million yuan"},
      {"Five Million Dollars", "$5 Million"},
      {"two point five million dollars", "$2.5 million"},
      {"five hundred billion dollars", "$500 billion"},
      {"five thousand dollars", "$5000"},
      {"two point seven five dollars", "$2.75"},
      {"point five dollars", "$.5"},
      {"two point twenty five dollars", std::nullopt},
      {"five dollars and fifty cents", "$5.50"},
      {"one dollar and five cents", "$1.05"},
      {"ten united states dollars and one cent", "$10.01"},
      {"five dollars and ten", "$5.10"},
      {"five dollars fifty", "$5.50"},
      {"five dollars five", "$5.05"},
      {"five dollars fifty cents", "$5.50"},
      {"five dollars one hundred", std::nullopt},
      {"twenty five dollars", "$25"},
      {"fifteen hundred dollars", "$1500"},
      {"twenty five hundred dollars", "$2500"},
      {"five fifty dollars", "$550"},
      {"nine ninety nine dollars", "$999"},
      {"two thousand dollars", "$2000"},
      {"ten quintillion dollars", std::nullopt},
  };
  for (const AmountRow& row : rows) EXPECT_EQ(money::parse(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace textnorm::itn::en
