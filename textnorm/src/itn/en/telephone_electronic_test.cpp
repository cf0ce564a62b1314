#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/src/itn/en/electronic.h"
#include "textnorm/src/itn/en/telephone.h"

namespace textnorm::itn::en {
namespace {

struct DigitsRow {
  std::string text;
  std::optional<std::string> expected;
};

TEST(ItnTelephone, Readings) {
  const DigitsRow rows[] = {
      {"nine one one", "911"},
      {"five five", std::nullopt},
      {"five", std::nullopt},
      {"five five five double one two three", "555-1123"},
      {"triple five one two three four", "555-1234"},
      {"five five five oh one two three", "555-0123"},
      {"one eight hundred five five five one two one two", std::nullopt},
      {"one two three four five six seven eight nine zero one two", "123 4567 8 9012"},
      {"plus one five five five one two three four five six seven", "+15 551-234567"},
      {"plus one", std::nullopt},
      {"plus four four one two", "+44 12"},
      {"plus forty four two zero seven nine four six zero one two three", "+44 207-946-0123"},
      {"one two three point four", std::nullopt},
      {"one, two, three", std::nullopt},
      {"one two dot three", "12.3"},
      {"one dot hello", std::nullopt},
      {"one dot dot two", "1.2"},
      {"one nine two dot one six eight dot zero dot one", "192.168.0.1"},
      {"SSN is one two three four five six seven eight nine", "SSN is 123-45-6789"},
      {"my ssn is one two three four five six seven eight nine", "my ssn is 123-45-6789"},
      {"ssn one two three four five six seven eight", std::nullopt},
      {"ssn one two three four five six seven eight nine zero", "ssn is 123-45-6789"},
      {"r t x forty ninety", "RTX 4090"},
      {"g t x ten eighty", "GTX 1080"},
      {"r x five eighty", "RX 580"},
      {"one a two", "1a2"},
      {"b one two", "b 12"},
      {"one nine two zero x one zero eight zero", "1920x1080"},
      {"hello x two", "hello x2"},
      {"rtx forty ninety", "130"},
      {"usb forty ninety", "130"},
      {"call five five five one two three four", "555-1234"},
      // Lower-casing that changes byte lengths before the typed "ssn".
      {"\xC4\xB0 SSN one two three four five six seven eight nine", "i\xCC\x87 SSN is 123-45-6789"},
      {"\xE2\x84\xAA SSN one two three four five six seven eight nine", "k SSN is 123-45-6789"},
  };
  for (const auto& row : rows) EXPECT_EQ(telephone::parse(row.text), row.expected) << row.text;
}

TEST(ItnElectronic, Readings) {
  const DigitsRow rows[] = {
      {"john dot smith at example dot com", "john.smith@example.com"},
      {"first dot last at mail dash server dot example", "first.last@mail-server.example"},
      {"john underscore doe at mail dot example dot org", "john_doe@mail.example.org"},
      {"user one two three at mail dot example dot org", "user123@mail.example.org"},
      {"j o h n at example dot com", "j0hn@example.com"},
      {"jane at home", std::nullopt},
      {"dot at example dot com", "dot @example.com"},
      {"contact us at support dot example dot com for help", "contactus@support.example.com for help"},
      {"http colon slash slash example dot com slash docs", "http://example.com/docs"},
      {"h t t p s colon slash slash w w w dot example dot com", "https://www.example.com"},
      {"w w w dot example dot com", "www.example.com"},
      {"w w w. example dot com", "www.example.com"},
      {"w w w . example dot com", "www.example.com"},
      {"x y z dot example", "xyz.example"},
      {"X Y Z dot example", "XYZ.example"},
      {"b one dot example", "bone.example"},
      {"o dot example", "o.example"},
      {"one two three dot example", "123.example"},
      {"config dot json", "config.json"},
      {"a dot b", "a.b"},
      {"see sample dot example", "seesample.example"},
      {"hello world", std::nullopt},
      {"example dot com is my site", "example.com is my site"},
      {"John Dot Smith At Example Dot Com", "John.Smith@Example.Com"},
      {"my example.com dot org", "my example.com dot org"},
      // Lower-casing that changes byte lengths before the cut.
      {"\xC4\xB0 at example dot com", "\xC4\xB0@example.com"},
      {"\xE2\x84\xAA\xE2\x84\xAA at example dot com", "\xE2\x84\xAA\xE2\x84\xAA@example.com"},
  };
  for (const auto& row : rows) EXPECT_EQ(electronic::parse(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace textnorm::itn::en
