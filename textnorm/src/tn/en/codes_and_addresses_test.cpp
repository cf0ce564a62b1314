#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/src/tn/en/address.h"
#include "textnorm/src/tn/en/electronic.h"
#include "textnorm/src/tn/en/range.h"
#include "textnorm/src/tn/en/serial.h"
#include "textnorm/src/tn/en/telephone.h"

namespace textnorm::tn::en {
namespace {

struct CodeRow {
  std::string text;
  std::optional<std::string> expected;
};

TEST(TnRange, Readings) {
  const CodeRow rows[] = {
      {"mid-1990s", "mid nineteen nineties"},
      {"mid-2020", "mid twenty twenty"},
      {"Mid-1990s", std::nullopt},
      {"mid 1990s", std::nullopt},
      {"mid-January", std::nullopt},
      {"18+21", "eighteen plus twenty one"},
      {"5+a", std::nullopt},
      {"a+", std::nullopt},
      {"2x4", "two x four"},
      {"1920x1080", "one thousand nine hundred and twenty x one thousand eighty"},
      {"2X4", std::nullopt},
      {"1-2-3", std::nullopt},
      {"-5-10", std::nullopt},
      {"$5-$10", "five dollars to ten dollars"},
      {"$5-10", std::nullopt},
      {"9:00-17:00", "nine o'clock to seventeen o'clock"},
      {"5-10 km", "five to ten kilometers"},
      {"5 km-10 km", std::nullopt},
      {"1980s-1990s", "nineteen eighties to nineteen nineties"},
      {"1990-2000", "nineteen ninety to two thousand"},
      {"2019-2020", "twenty nineteen to twenty twenty"},
      {"1990-95", "nineteen ninety to ninety five"},
      {"1990-2000s", std::nullopt},
      {"10-20", "ten - twenty"},
      {"1000-2000", "one thousand to two thousand"},
  };
  for (const auto& row : rows) EXPECT_EQ(range::parse(row.text), row.expected) << row.text;
}

TEST(TnTelephone, Readings) {
  const CodeRow rows[] = {
      {"(555) 123-4567", "five five five, one two three, four five six seven"},
      {"+1 555 123 4567", "plus one, five five five, one two three, four five six seven"},
      {"1 (800) 555-1234", "one, eight zero zero, five five five, one two three four"},
      {"555-1234", "five five five, one two three four"},
      {"5551234567", std::nullopt},
      {"+5551234567", std::nullopt},
      {"555-123", std::nullopt},
      {"555-1234 ext. 5", std::nullopt},
      {"1-800-flowers", std::nullopt},
      {"1-800-GARDENS", "one, eight hundred, GARDENS"},
      {"CALL-1-800", "CALL one, eight hundred"},
      {"1-800-356-9377", "one, eight zero zero, three five six, nine three seven seven"},
      {"1--800-ABC", std::nullopt},
      {"1-800-0FF", std::nullopt},
      {"A-1-B", "A one, B"},
      {"555.123.4567", "five five five, one two three, four five six seven"},
      {"555 - 123 - 4567", "five five five, one two three, four five six seven"},
      {"2020-01-05", "two zero two zero, zero one, zero five"},
      {"1-99999999999999999999-A", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(telephone::parse(row.text), row.expected) << row.text;
}

TEST(TnSerial, Readings) {
  const CodeRow rows[] = {
      {"B2B", "B two B"},
      {"MP3", "MP three"},
      {"4K", "four K"},
      {"X-15", "X-fifteen"},
      {"COVID-19", "COVID-nineteen"},
      {"R2-D2", "R two-D two"},
      {"#1", "hash one"},
      {"24/7", "twenty four/seven"},
      {"5/ms", "five/ms"},
      {"iPhone15", "iPhone fifteen"},
      {"myApp15", "myApp fifteen"},
      {"AB 12", std::nullopt},
      {"A.1", std::nullopt},
      {"A,1", std::nullopt},
      {"ABC", std::nullopt},
      {"A1", std::nullopt},
      {"XY2", std::nullopt},
      {"A3", "A three"},
      {"A-1", "A-one"},
      {"-5", "-five"},
      {"747-400", "seven hundred forty seven-four hundred"},
      {"12345-6", "one two three four five-six"},
      {"0800", "zero eight zero zero"},
      {"A0800", "A zero eight zero zero"},
      {"A100", "A one hundred"},
      {"A123", "A one two three"},
      {"1080p", "one zero eight zero p"},
      {"5/S", "five per S"},
      {"/5s", "/five s"},
      {"\xE2\x82\xAC" "5", "euro five"},
      {"5%", "five percent"},
      {"A+B1", "A plus B one"},
      {"A99999999999999999999", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(serial::parse(row.text), row.expected) << row.text;
}

TEST(TnAddress, Readings) {
  const CodeRow rows[] = {
      {"123 Main St", "one twenty three Main Street"},
      {"123 N Main St", "one twenty three North Main Street"},
      {"123 Main St, Springfield, IL 62704",
       "one twenty three Main Street, Springfield, Illinois six two seven zero four"},
      {"350 5th Ave, New York, NY 10118", "three fifty fifth Avenue, New York, New York one zero one one eight"},
      {"1600 Maple Pkwy", "sixteen hundred Maple Parkway"},
      {"105 Elm Rd", "one zero five Elm Road"},
      {"1905 Elm Rd", "nineteen zero five Elm Road"},
      {"10 Downing st", "ten Downing Street"},
      {"123 Main Street", std::nullopt},
      {"1 Cedar Loop", std::nullopt},
      {"123 Main", std::nullopt},
      {"123 Main St.", std::nullopt},
      {"221B Baker St", std::nullopt},
      {"1600 Maple Ave NW, Springfield, DC 20500", std::nullopt},
      {"42 Main St Apt 5", std::nullopt},
      {"42 Main St, Apt 5", "forty two Main Street, Apt 5"},
      {"123, Main St", std::nullopt},
      {"12 Court St", "twelve Court Street"},
      {"12 Way St", std::nullopt},
      {"42 Main St, Springfield, il 62704", "forty two Main Street, Springfield, il six two seven zero four"},
      {"42 Main St, Springfield, IL 62704-1234", "forty two Main Street, Springfield, Illinois 62704-1234"},
      {"123 n Main St", "one twenty three n Main Street"},
      {"99999999999 Main St", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(address::parse(row.text), row.expected) << row.text;
}

TEST(TnElectronic, Readings) {
  const CodeRow rows[] = {
      {"john.smith@example.com", "john dot smith at example dot com"},
      {"user1@example.com", "user one at example dot com"},
      {"support+news@example.com", "support plus news at example dot com"},
      {"R&D@example.com", "r ampersand d at example dot com"},
      {"a@mail.example.co.uk", "a at mail dot example dot co dot UK"},
      {"a@example.io", "a at example dot io"},
      {"it@example.com", "IT at example dot com"},
      {"earlyaccess@example.com", "early access at example dot com"},
      {"nvidiadeveloper@example.com", "NVIDIA developer at example dot com"},
      {"mail@localhost", "mail at LOCALHOST"},
      {"@example.com", std::nullopt},
      {"a@b@c", std::nullopt},
      {"https://www.example.com/index.html",
       "HTTPS colon slash slash WWW dot example dot com slash index dot HTML"},
      {"https://example.com:8080/path", "HTTPS colon slash slash example dot com colon eight zero eight zero slash path"},
      {"file:///home/user/report.pdf", "file colon slash slash slash home slash user slash report dot pdf"},
      {"ftp://files.example.org", "FTP colon slash slash files dot example dot org"},
      {"www.example.com/photo.jpg", "WWW dot example dot com slash photo dot jpeg"},
      {"www.example.com/app.json", "WWW dot example dot com slash app dot JSON"},
      {"www.example.com/", "WWW dot example dot com slash"},
      {"example.com", "example dot com"},
      {"example.de", "example dot DE"},
      {"EXAMPLE.COM", "example dot com"},
      {"web2.example.com", "web two dot example dot com"},
      {"page.html", "page dot html"},
      {"example.com/page.html", "example dot com slash page dot HTML"},
      {"developer.example.com/earlyaccess", "developer dot example dot com slash earlyaccess"},
      {"https://developer.example.com/earlyaccess",
       "HTTPS colon slash slash developer dot example dot com slash early access"},
      {"192.168.0.1", "one nine two dot one six eight dot zero dot one"},
      {"1.2.3", std::nullopt},
      {"TCP/IP", "tcp slash ip"},
      {"input/output", "input slash output"},
      {"and/or", std::nullopt},
      {"AND/OR", std::nullopt},
      {"a1/b2", std::nullopt},
      {"example.com/", "example dot com slash "},
      {"http:", std::nullopt},
      {"example.com.", std::nullopt},
      {"example.com/my file", std::nullopt},
      {"3.test", std::nullopt},
      {"x.y", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(electronic::parse(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace textnorm::tn::en
