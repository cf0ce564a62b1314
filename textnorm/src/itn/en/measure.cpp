#include "textnorm/src/itn/en/measure.h"

#include "textnorm/src/itn/en/cardinal.h"
#include "textnorm/src/itn/en/decimal.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::measure {

namespace {

constexpr UnitMapping kUnits[] = {
    {" kilo watt hours", "kWh"},
    {" giga watt hours", "gWh"},
    {" mega watt hours", "MWh"},
    {" watt hours", "Wh"},
    {" kilograms force", "kgf"},
    {" astronomical units", "au"},
    {" miles per hour", "mph"},
    {" kilometers per hour", "km/h"},
    {" square kilometers", "km\xC2\xB2"},
    {" square kilometer", "km\xC2\xB2"},
    {" square meters", "m\xC2\xB2"},
    {" square meter", "m\xC2\xB2"},
    {" square feet", "sq ft"},
    {" square foot", "sq ft"},
    {" square miles", "sq mi"},
    {" square mile", "sq mi"},
    {" cubic meters", "m\xC2\xB3"},
    {" cubic meter", "m\xC2\xB3"},
    {" cubic deci meters", "dm\xC2\xB3"},
    {" cubic decimeters", "dm\xC2\xB3"},
    {" peta bytes", "pb"},
    {" petabytes", "pb"},
    {" giga bytes", "gb"},
    {" gigabytes", "gb"},
    {" mega bytes", "mb"},
    {" megabytes", "mb"},
    {" kilo bytes", "kb"},
    {" kilobytes", "kb"},
    {" kilobits", "kb"},
    {" bytes", "b"},
    {" megawatts", "mW"},
    {" megawatt", "mW"},
    {" kilowatts", "kW"},
    {" kilowatt", "kW"},
    {" gigawatts", "gW"},
    {" watts", "W"},
    {" watt", "W"},
    {" horsepower", "hp"},
    {" gigabits per second", "gbps"},
    {" gigabit per second", "gbps"},
    {" megabits per second", "mbps"},
    {" megabit per second", "mbps"},
    {" degrees celsius", "\xC2\xB0" "C"},
    {" degree celsius", "\xC2\xB0" "C"},
    {" degrees fahrenheit", "\xC2\xB0" "F"},
    {" degree fahrenheit", "\xC2\xB0" "F"},
    {" kelvin", "K"},
    {" megahertz", "mhz"},
    {" kilohertz", "khz"},
    {" hertz", "hz"},
    {" milli volt", "mv"},
    {" millivolts", "mv"},
    {" volts", "v"},
    {" volt", "v"},
    {" mega siemens", "ms"},
    {" micrometers", "\xCE\xBCm"},
    {" micrometer", "\xCE\xBCm"},
    {" nanometers", "nm"},
    {" nanometer", "nm"},
    {" millimeters", "mm"},
    {" millimeter", "mm"},
    {" centimeters", "cm"},
    {" centimeter", "cm"},
    {" kilometers", "km"},
    {" kilometer", "km"},
    {" meters", "m"},
    {" meter", "m"},
    {" feet", "ft"},
    {" foot", "ft"},
    {" miles", "mi"},
    {" mile", "mi"},
    {" ounces", "oz"},
    {" ounce", "oz"},
    {" kilograms", "kg"},
    {" kilogram", "kg"},
    {" grams", "g"},
    {" gram", "g"},
    {" kilo liters", "kl"},
    {" milliliters", "ml"},
    {" milliliter", "ml"},
    {" liters", "l"},
    {" liter", "l"},
    {" c c", "cc"},
    {" hectares", "ha"},
    {" hectare", "ha"},
    {" hours", "h"},
    {" hour", "h"},
    {" lumens", "lm"},
    {" lumen", "lm"},
    {" percent", "%"},
};
static_assert(std::size(kUnits) == 90);

constexpr UnitMapping kWordForms[] = {
    {"foot", "ft"},          {"feet", "ft"},          {"mile", "mi"},           {"miles", "mi"},
    {"hour", "h"},           {"hours", "h"},          {"gram", "g"},            {"grams", "g"},
    {"meter", "m"},          {"meters", "m"},         {"liter", "l"},           {"liters", "l"},
    {"litre", "l"},          {"litres", "l"},         {"second", "s"},          {"seconds", "s"},
    {"minute", "min"},       {"minutes", "min"},      {"hectare", "ha"},        {"hectares", "ha"},
    {"kilogram", "kg"},      {"kilograms", "kg"},     {"kilometer", "km"},      {"kilometers", "km"},
    {"decimeter", "dm"},     {"decimeters", "dm"},    {"deci meter", "dm"},     {"deci meters", "dm"},
    {"nanometer", "nm"},     {"nanometers", "nm"},    {"centimeter", "cm"},     {"centimeters", "cm"},
    {"millimeter", "mm"},    {"millimeters", "mm"},   {"micrometer", "\xCE\xBCm"}, {"micrometers", "\xCE\xBCm"},
    {"milliliter", "ml"},    {"milliliters", "ml"},
};

// A number: a spoken decimal when it holds a point, else a whole number
// written as a signed 64-bit value.
std::optional<std::string> readNumber(std::string_view words) {
  words = text::trim(words);
  if (words.find(" point ") != std::string_view::npos || text::startsWith(words, "point ")) {
    return decimal::parse(words);
  }
  const auto value = cardinal::words_to_number(words);
  if (!value) return std::nullopt;
  const auto narrowed = text::narrow64(*value);
  if (!narrowed) return std::nullopt;
  return text::toDecimal(*narrowed);
}

// The unit after "square" or "cubic": the words after the last occurrence of
// `marker` and the number text before it.
std::optional<std::pair<std::string_view, std::string>> poweredUnit(std::string_view text, std::string_view marker,
                                                                    bool square) {
  const std::size_t at = text.rfind(marker);
  auto symbol = get_unit_symbol(text.substr(at + marker.size()));
  if (!symbol) return std::nullopt;
  if (square && *symbol == "ft") {
    *symbol = "sq ft";
  } else if (square && *symbol == "mi") {
    *symbol = "sq mi";
  } else {
    *symbol += square ? "\xC2\xB2" : "\xC2\xB3";
  }
  return std::make_pair(text.substr(0, at), std::move(*symbol));
}

}  // namespace

std::span<const UnitMapping> get_unit_mappings() { return kUnits; }

std::optional<std::string> get_unit_symbol(std::string_view words) {
  words = text::trim(words);
  for (const UnitMapping& unit : kUnits) {
    const std::string_view spoken = unit.spoken.substr(1);
    if (words == spoken || words == text::stripTrailingRepeats(spoken, "s")) return std::string(unit.symbol);
  }
  for (const UnitMapping& form : kWordForms) {
    if (words == form.spoken) return std::string(form.symbol);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view text) {
  bool negative = false;
  if (text.size() > 5 && text::startsWith(text, "minus ")) {
    negative = true;
    text.remove_prefix(6);
  }
  std::string_view numberText;
  std::string unit;
  if (text.size() >= 15 && text::endsWith(text, " miles per hour")) {
    unit = "mph";
    numberText = text.substr(0, text.size() - 15);
  } else if (text.find(" square ") != std::string_view::npos) {
    auto found = poweredUnit(text, " square ", true);
    if (!found) return std::nullopt;
    numberText = found->first;
    unit = std::move(found->second);
  } else if (text.find(" cubic ") != std::string_view::npos) {
    auto found = poweredUnit(text, " cubic ", false);
    if (!found) return std::nullopt;
    numberText = found->first;
    unit = std::move(found->second);
  } else {
    bool matched = false;
    for (const UnitMapping& entry : kUnits) {
      if (text::endsWith(text, entry.spoken)) {
        unit = entry.symbol;
        numberText = text.substr(0, text.size() - entry.spoken.size());
        matched = true;
        break;
      }
    }
    if (!matched) return std::nullopt;
  }
  auto number = readNumber(numberText);
  if (!number) return std::nullopt;
  return std::make_pair(negative ? text::concat({"-", *number}) : std::move(*number), std::move(unit));
}

std::optional<std::string> parse(std::string_view input) {
  const std::string lowered = text::toLower(input);
  const std::string_view l = text::trim(lowered);
  const auto tryStep = [&]() -> std::optional<std::string> {
    if (l.size() > 14 && text::endsWith(l, " miles per hour")) {
      const auto number = readNumber(l.substr(0, l.size() - 15));
      if (number) return *number + " mph";
      return std::nullopt;
    }
    if (l.size() >= 38 && text::endsWith(l, " kilograms force per square centimeter")) {
      const auto number = readNumber(l.substr(0, l.size() - 38));
      if (number) return *number + " kgf/cm\xC2\xB2";
      return std::nullopt;
    }
    for (const auto& [marker, power] : {std::pair<std::string_view, std::string_view>{" per square ", "\xC2\xB2"},
                                        std::pair<std::string_view, std::string_view>{" per cubic ", "\xC2\xB3"}}) {
      const std::size_t at = l.find(marker);
      if (at == std::string_view::npos) continue;
      const auto number = readNumber(l.substr(0, at));
      const auto symbol = get_unit_symbol(l.substr(at + marker.size()));
      if (number && symbol) return text::concat({*number, " /", *symbol, power});
      return std::nullopt;
    }
    const std::size_t at = l.find(" per ");
    if (at != std::string_view::npos) {
      const auto first = parse_number_and_unit(l.substr(0, at));
      const auto second = get_unit_symbol(l.substr(at + 5));
      if (first && second) return text::concat({first->first, " ", first->second, "/", *second});
    }
    return std::nullopt;
  };
  if (auto result = tryStep()) return result;
  const auto fallback = parse_number_and_unit(l);
  if (!fallback) return std::nullopt;
  return text::concat({fallback->first, " ", fallback->second});
}

}  // namespace textnorm::itn::en::measure
