#include "textnorm/src/itn/en/measure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace textnorm::itn::en::measure {
namespace {

TEST(ItnMeasure, Readings) {
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } rows[] = {
      {"five kilo watt hours", "5 kWh"},
      {"five watt hours", "5 Wh"},
      {"five hours", "5 h"},
      {"two point five hours", "2.5 h"},
      {"five megawatts", "5 mW"},
      {"five kilowatts", "5 kW"},
      {"five watts", "5 W"},
      {"three square feet", "3 sq ft"},
      {"three square miles", "3 sq mi"},
      {"three square kilometers", "3 km\xC2\xB2"},
      {"two cubic meters", "2 m\xC2\xB3"},
      {"two cubic feet", "2 ft\xC2\xB3"},
      {"two cubic decimeters", "2 dm\xC2\xB3"},
      {"minus ten degrees celsius", "-10 \xC2\xB0" "C"},
      {"twenty degrees fahrenheit", "20 \xC2\xB0" "F"},
      {"three hundred kelvin", "300 K"},
      {"five kelvins", std::nullopt},
      {"five c c", "5 cc"},
      {"ten percent", "10 %"},
      {"sixty miles per hour", "60 mph"},
      {"minus five miles per hour", "-5 mph"},
      {"sixty kilometers per hour", "60 km/h"},
      {"five meters per second", "5 m/s"},
      {"five gigabits per second", "5 gbps"},
      {"five per square meter", "5 /m\xC2\xB2"},
      {"five per cubic meter", "5 /m\xC2\xB3"},
      {"five kilograms per square meter", std::nullopt},
      {"a mile", std::nullopt},
      {"twenty five litres", std::nullopt},
      {"Five KILOGRAMS", "5 kg"},
      {"two kilograms force per square centimeter", "2 kgf/cm\xC2\xB2"},
      {"ten quintillion meters", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse(row.text), row.expected) << row.text;
}

TEST(ItnMeasure, UnitSymbols) {
  EXPECT_EQ(get_unit_mappings().size(), 90u);
  EXPECT_EQ(get_unit_symbol("hour"), "h");
  EXPECT_EQ(get_unit_symbol("kilo watt hour"), "kWh");
  EXPECT_EQ(get_unit_symbol("litres"), "l");
  EXPECT_EQ(get_unit_symbol("Hours"), std::nullopt);
}

}  // namespace
}  // namespace textnorm::itn::en::measure
