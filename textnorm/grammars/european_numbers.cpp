#include "textnorm/grammars/european_numbers.h"

#include <array>
#include <string>

namespace textnorm::grammars {

namespace {


// German: the groups below a million are one compound word ("eintausend-
// zweihundertvierunddreißig"); millions and above are separate words.
namespace de {

constexpr std::array<const char*, 20> kSmall = {
    "null",     "eins",     "zwei",     "drei",      "vier",     "fünf",     "sechs",
    "sieben",   "acht",     "neun",     "zehn",      "elf",      "zwölf",    "dreizehn",
    "vierzehn", "fünfzehn", "sechzehn", "siebzehn", "achtzehn", "neunzehn"};
constexpr std::array<const char*, 10> kTens = {"", "", "zwanzig", "dreißig", "vierzig",
                                               "fünfzig", "sechzig", "siebzig", "achtzig", "neunzig"};
struct Scale {
  const char* singular;
  const char* plural;
};
constexpr std::array<Scale, 5> kScales = {{{"", ""}, {"", ""}, {"Million", "Millionen"}, {"Milliarde", "Milliarden"},
                                           {"Billion", "Billionen"}}};

std::string stem(int n) { return n == 1 ? "ein" : kSmall[static_cast<std::size_t>(n)]; }

// 1 to 999; `one` is how a final 1 reads ("eins", "ein" or "eine").
std::string chunk(int v, const char* one) {
  std::string out;
  if (v >= 100) out = stem(v / 100) + "hundert";
  const int r = v % 100;
  if (r == 1) {
    out += one;
  } else if (r > 1 && r < 20) {
    out += kSmall[static_cast<std::size_t>(r)];
  } else if (r >= 20) {
    if (r % 10 != 0) out += stem(r % 10) + "und";
    out += kTens[static_cast<std::size_t>(r / 10)];
  }
  return out;
}

}  // namespace de

// Spanish: long scales ("mil millones" is 10^9, "billón" 10^12) and the
// short forms before a noun ("veintiún mil", "un millón").
namespace es {

constexpr std::array<const char*, 30> kSmall = {
    "cero",       "uno",        "dos",       "tres",       "cuatro",     "cinco",      "seis",      "siete",
    "ocho",       "nueve",      "diez",      "once",       "doce",       "trece",      "catorce",   "quince",
    "dieciséis",  "diecisiete", "dieciocho", "diecinueve", "veinte",     "veintiuno",  "veintidós", "veintitrés",
    "veinticuatro", "veinticinco", "veintiséis", "veintisiete", "veintiocho", "veintinueve"};
constexpr std::array<const char*, 10> kTens = {"", "", "", "treinta", "cuarenta",
                                               "cincuenta", "sesenta", "setenta", "ochenta", "noventa"};
constexpr std::array<const char*, 10> kHundreds = {"",           "ciento",     "doscientos", "trescientos",
                                                   "cuatrocientos", "quinientos", "seiscientos", "setecientos",
                                                   "ochocientos", "novecientos"};

// 1 to 999; `apocope` for the forms before a noun ("un", "veintiún").
std::string chunk(int v, bool apocope) {
  if (v == 100) return "cien";
  std::string out = kHundreds[static_cast<std::size_t>(v / 100)];
  const int r = v % 100;
  std::string rest;
  if (r == 1) {
    rest = apocope ? "un" : "uno";
  } else if (r == 21) {
    rest = apocope ? "veintiún" : "veintiuno";
  } else if (r > 0 && r < 30) {
    rest = kSmall[static_cast<std::size_t>(r)];
  } else if (r >= 30) {
    rest = kTens[static_cast<std::size_t>(r / 10)];
    if (r % 10 == 1) {
      rest += apocope ? " y un" : " y uno";
    } else if (r % 10 != 0) {
      rest += std::string(" y ") + kSmall[static_cast<std::size_t>(r % 10)];
    }
  }
  if (out.empty()) return rest;
  return rest.empty() ? out : out + " " + rest;
}

}  // namespace es

// French: "-et-un" for 21 to 71, and the plural "s" of "quatre-vingts" and
// "cents" only in the units group, at the very end of the number.
namespace fr {

constexpr std::array<const char*, 20> kSmall = {
    "zéro", "un",     "deux",    "trois",    "quatre",   "cinq",   "six",      "sept",     "huit",     "neuf",
    "dix",  "onze",   "douze",   "treize",   "quatorze", "quinze", "seize",    "dix-sept", "dix-huit", "dix-neuf"};
constexpr std::array<const char*, 7> kTens = {"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};
constexpr std::array<const char*, 5> kScales = {"", "mille", "million", "milliard", "billion"};

// 1 to 99.
std::string belowHundred(int r, bool end) {
  if (r < 20) return kSmall[static_cast<std::size_t>(r)];
  if (r < 70) {
    const std::string tens = kTens[static_cast<std::size_t>(r / 10)];
    if (r % 10 == 0) return tens;
    if (r % 10 == 1) return tens + "-et-un";
    return tens + "-" + kSmall[static_cast<std::size_t>(r % 10)];
  }
  if (r < 80) return r == 71 ? "soixante-et-onze" : std::string("soixante-") + kSmall[static_cast<std::size_t>(r - 60)];
  if (r == 80) return end ? "quatre-vingts" : "quatre-vingt";
  return std::string("quatre-vingt-") + kSmall[static_cast<std::size_t>(r - 80)];
}

// 1 to 999; `end` when nothing follows in the number.
std::string chunk(int v, bool end) {
  const int h = v / 100;
  const int r = v % 100;
  std::string out;
  if (h == 1) out = "cent";
  if (h > 1) out = std::string(kSmall[static_cast<std::size_t>(h)]) + " cent" + (r == 0 && end ? "s" : "");
  if (r == 0) return out;
  return out.empty() ? belowHundred(r, end) : out + " " + belowHundred(r, end);
}

}  // namespace fr

}  // namespace

NumberRules germanNumbers() {
  // State 1: the last group read was a million or more, so the next one is a
  // separate word; state 0: the next one joins the compound.
  NumberRules rules;
  rules.groupDigits = {3, 3, 3, 3, 3};
  rules.states = 2;
  rules.group = [](int p, int v, bool lead, int s) {
    if (v == 0) return oneReading("", s);
    const std::string space = (!lead && s == 1) ? " " : "";
    if (p == 0) return oneReading(space + de::chunk(v, "eins"), 0);
    if (p == 1) return oneReading(space + de::chunk(v, "ein") + "tausend", 0);
    const auto& scale = de::kScales[static_cast<std::size_t>(p)];
    const std::string words = v == 1 ? std::string("eine ") + scale.singular : de::chunk(v, "eine") + " " + scale.plural;
    return oneReading((lead ? "" : " ") + words, 1);
  };
  return rules;
}

NumberRules spanishNumbers() {
  // Groups: units, thousands, millions, thousands of millions, and one digit
  // of billions. State 1: thousands of millions were read, so the millions
  // group ends with "millones" whatever it holds.
  NumberRules rules;
  rules.groupDigits = {3, 3, 3, 3, 1};
  rules.states = 2;
  rules.group = [](int p, int v, bool lead, int s) {
    const std::string space = lead ? "" : " ";
    switch (p) {
      case 0:
        return oneReading(v == 0 ? "" : space + es::chunk(v, false));
      case 1:
        if (v == 0) return oneReading("");
        return oneReading(space + (v == 1 ? std::string("mil") : es::chunk(v, true) + " mil"));
      case 2:
        if (s == 1) return oneReading(v == 0 ? " millones" : " " + es::chunk(v, true) + " millones");
        if (v == 0) return oneReading("");
        return oneReading(space + (v == 1 ? std::string("un millón") : es::chunk(v, true) + " millones"));
      case 3:
        if (v == 0) return oneReading("");
        return oneReading(space + (v == 1 ? std::string("mil") : es::chunk(v, true) + " mil"), 1);
      default:
        return oneReading(v == 1 ? std::string("un billón") : es::chunk(v, true) + " billones");
    }
  };
  return rules;
}

NumberRules frenchNumbers() {
  NumberRules rules;
  rules.groupDigits = {3, 3, 3, 3, 3};
  rules.group = [](int p, int v, bool lead, int) {
    if (v == 0) return oneReading("");
    const std::string space = lead ? "" : " ";
    if (p == 0) return oneReading(space + fr::chunk(v, true));
    if (p == 1) return oneReading(space + (v == 1 ? std::string("mille") : fr::chunk(v, false) + " mille"));
    return oneReading(space + (v == 1 ? std::string("un") : fr::chunk(v, false)) + " " +
               fr::kScales[static_cast<std::size_t>(p)] + (v == 1 ? "" : "s"));
  };
  return rules;
}

}  // namespace textnorm::grammars
