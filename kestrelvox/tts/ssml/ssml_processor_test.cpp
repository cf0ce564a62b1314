#include <gtest/gtest.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestrelvox/tts/ssml/ssml_processor.h"
#include "kestrelvox/tts/ssml/ssml_tag_parser.h"

namespace kestrelvox {
namespace {

using Tokens = std::vector<std::string>;
using Overrides = std::vector<TtsPhoneticOverride>;

TtsPhoneticOverride override(std::int64_t wordIndex, const std::string& raw, const std::string& word) {
  return {wordIndex, SSMLProcessor::tokenizePhonemes(raw), {}, raw, word};
}

// Compares everything but the scalar tokens, which have a test of their own.
Overrides withoutScalars(Overrides overrides) {
  for (auto& o : overrides) o.scalarTokens.clear();
  return overrides;
}

TEST(SSMLProcessorTest, Texts) {
  const struct {
    std::string input;
    std::string text;
    Overrides overrides;
  } cases[] = {
      {"no markup > here & there", "no markup > here & there", {}},
      {"Say <phoneme alphabet=\"ipa\" ph=\"təˈmeɪtoʊ\">tomato</phoneme> now", "Say tomato now",
       {override(1, "təˈmeɪtoʊ", "tomato")}},
      {"<phoneme ph='x1'>x</phoneme> and <phoneme ph='y1'>y</phoneme>", "x and y",
       {override(0, "x1", "x"), override(2, "y1", "y")}},
      {"<sub alias=\"World Health Organization\">WHO</sub> says <phoneme ph=\"h i\">hi</phoneme>",
       "World Health Organization says hi", {override(4, "h i", "hi")}},
      // Nothing between them: one word index, the later element's override first.
      {"<phoneme ph='a'>x</phoneme><phoneme ph='b'>y</phoneme>", "xy", {override(0, "b", "y"), override(0, "a", "x")}},
      {"<SUB ALIAS='Doctor'>Dr.</SUB> Who", "Doctor Who", {}},
      {"<Phoneme PH=\"p\">\t word </PHONEME>", "\t word ", {override(0, "p", "word")}},
      {"<say-as interpret-as=\"date\" format=\"dmy\">25/12/2023</say-as>", "twenty-fifth December twenty twenty-three",
       {}},
      {"<say-as interpret-as='characters'>SSML</say-as>", "S S M L", {}},
      {"<say-as interpret-as='whisper'> as is </say-as>!", " as is !", {}},
      // Only the inner element is recognised.
      {"<say-as interpret-as='cardinal'><sub alias='five'>5</sub></say-as>",
       "<say-as interpret-as='cardinal'>five</say-as>", {}},
      // A say-as reading before a phoneme element counts in the word index.
      {"<say-as interpret-as='date'>12/25/2023</say-as>, <phoneme ph='w'>we</phoneme>",
       "December twenty-fifth twenty twenty-three, we", {override(6, "w", "we")}},
      // The word index runs straight into the element: the open word does not count.
      {"ab<phoneme ph='c'>c</phoneme>", "abc", {override(0, "c", "c")}},
  };
  for (const auto& c : cases) {
    const SSMLProcessingResult result = SSMLProcessor::process(c.input);
    EXPECT_EQ(result.text, c.text) << c.input;
    EXPECT_EQ(withoutScalars(result.phoneticOverrides), c.overrides) << c.input;
  }
}

TEST(SSMLProcessorTest, MarkupOutsideTheSubsetStaysAsWritten) {
  for (const std::string text : {
           "<speak>Hello there.</speak>",
           "Wait <break time=\"500ms\"/> now",
           "a <!-- <sub alias='x'>comment</sub --> b",
           "Tom &amp; Jerry &lt;3",
           "<phoneme ph=\"x\"/>",
           "<sub alias=\"a\"><emphasis>b</emphasis></sub>",
           "<sub>Dr.</sub>",
           "<sub title='x'>Dr.</sub>",
           "<sub >Dr.</sub>",
           "<sub  >Dr.</sub>",
           "<phoneme alphabet='ipa'>no ph</phoneme>",
           "<say-as format='dmy'>1/2/3</say-as>",
           "<subway alias='x'>y</subway>",
           "<sub alias='x'>y</sub",
           "<sub alias='x'>y</phoneme>",
       }) {
    const SSMLProcessingResult result = SSMLProcessor::process(text);
    EXPECT_EQ(result.text, text);
    EXPECT_TRUE(result.phoneticOverrides.empty()) << text;
  }
}

TEST(SSMLProcessorTest, ReadsTheRecommendationsExamples) {
  const std::string document =
      "<?xml version=\"1.0\"?>\n"
      "<speak version=\"1.1\" xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"en-US\">\n"
      "  <sub alias=\"World Wide Web Consortium\">W3C</sub>\n"
      "  <phoneme alphabet=\"ipa\" ph=\"t&#x259;mei&#x325;&#x27E;ou&#x325;\"> tomato </phoneme>\n"
      "  <say-as interpret-as=\"date\" format=\"mdy\">9/12/2024</say-as>\n"
      "  <say-as interpret-as=\"characters\">W3C</say-as>\n"
      "</speak>";
  const SSMLProcessingResult result = SSMLProcessor::process(document);
  EXPECT_EQ(result.text,
            "<?xml version=\"1.0\"?>\n"
            "<speak version=\"1.1\" xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"en-US\">\n"
            "  World Wide Web Consortium\n"
            "   tomato \n"
            "  September twelfth twenty twenty-four\n"
            "  W 3 C\n"
            "</speak>");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  const TtsPhoneticOverride& tomato = result.phoneticOverrides[0];
  EXPECT_EQ(tomato.raw, "t&#x259;mei&#x325;&#x27E;ou&#x325;");
  EXPECT_EQ(tomato.word, "tomato");
  // xml version 1 0 speak version 1 1 xmlns http www w3 org 2001 10 synthesis
  // xml lang en US World Wide Web Consortium: the words before the content.
  EXPECT_EQ(tomato.wordIndex, SSMLProcessor::countWordsBeforeIndex(result.text, result.text.find(" tomato")));
  EXPECT_EQ(tomato.wordIndex, 24);
}

TEST(SSMLProcessorTest, PhonemeTokens) {
  const SSMLProcessingResult result =
      SSMLProcessor::process("<phoneme ph=\"təˈmeɪtoʊ\">a</phoneme> <phoneme ph=\" t ə  m \">b</phoneme> "
                             "<phoneme ph=\"   \">c</phoneme>");
  ASSERT_EQ(result.phoneticOverrides.size(), 3u);
  EXPECT_EQ(result.phoneticOverrides[0].tokens, Tokens{"təˈmeɪtoʊ"});
  EXPECT_EQ(result.phoneticOverrides[0].scalarTokens, (Tokens{"t", "ə", "ˈ", "m", "e", "ɪ", "t", "o", "ʊ"}));
  EXPECT_EQ(result.phoneticOverrides[1].tokens, (Tokens{"t", "ə", "m"}));
  EXPECT_EQ(result.phoneticOverrides[1].scalarTokens, (Tokens{" ", "t", " ", "ə", " ", " ", "m", " "}));
  EXPECT_EQ(result.phoneticOverrides[2].tokens, Tokens{""});
  EXPECT_EQ(result.phoneticOverrides[2].raw, "   ");
}

TEST(SSMLTagParserTest, TagsFromLastToFirstWithByteRanges) {
  const std::string text = "é <say-as interpret-as='date'>1/2/3</say-as> <phoneme ph='p'>x</phoneme> "
                           "<phoneme alphabet='x-sampa' ph='q'>y</phoneme> <sub alias='A'>B</sub>";
  const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
  ASSERT_EQ(tags.size(), 4u);
  const auto rangeOf = [&](const std::string& element) {
    const std::size_t begin = text.find(element);
    return SSMLParsedTag::Range{begin, begin + element.size()};
  };
  EXPECT_EQ(tags[0], (SSMLParsedTag{SSMLParsedTag::Sub{"A", "B"}, rangeOf("<sub alias='A'>B</sub>")}));
  EXPECT_EQ(tags[1], (SSMLParsedTag{SSMLParsedTag::Phoneme{"x-sampa", "q", "y"},
                                    rangeOf("<phoneme alphabet='x-sampa' ph='q'>y</phoneme>")}));
  EXPECT_EQ(tags[2], (SSMLParsedTag{SSMLParsedTag::Phoneme{"ipa", "p", "x"}, rangeOf("<phoneme ph='p'>x</phoneme>")}));
  EXPECT_EQ(tags[3], (SSMLParsedTag{SSMLParsedTag::SayAs{"date", std::nullopt, "1/2/3"},
                                    rangeOf("<say-as interpret-as='date'>1/2/3</say-as>")}));
}

TEST(SSMLProcessorTest, CountsWords) {
  const struct {
    std::string text;
    std::int64_t words;
  } cases[] = {
      {"don't ", 1},
      {"rock\u2019n\u2019roll ", 3},
      {"I \u2764 NY ", 3},
      {"a # b ", 3},
      {"open", 0},
      {"x\u02BCy\u2032z ", 1},
      {"\U0001F600\U0001F600 ", 1},
      {"  ,, ", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex(c.text, c.text.size()), c.words) << c.text;
  }
  EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex("one two three", 4), 1);
  EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex("one two three", 100), 2);
}

// The element patterns run by ICU's regular expressions, for comparison with
// the parser's own single-pass matching.
std::vector<SSMLParsedTag> parsedByRegularExpressions(const std::string& text) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  const auto utf8Offset = [&](int32_t unit) {
    std::string prefix;
    input.tempSubString(0, unit).toUTF8String(prefix);
    return prefix.size();
  };
  const auto firstGroup = [](const char16_t* pattern, const icu::UnicodeString& attributes) -> std::optional<std::string> {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(
        new icu::RegexMatcher(icu::UnicodeString(pattern), attributes, UREGEX_CASE_INSENSITIVE, status));
    if (!matcher->find(status)) return std::nullopt;
    std::string value;
    matcher->group(1, status).toUTF8String(value);
    return value;
  };
  std::vector<SSMLParsedTag> tags;
  for (const char16_t* element : {u"phoneme", u"sub", u"say-as"}) {
    const icu::UnicodeString name(element);
    const icu::UnicodeString pattern =
        icu::UnicodeString(u"<") + name + icu::UnicodeString(u"\\s+([^>]+)>([^<]*)</") + name + icu::UnicodeString(u">");
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(pattern, input, UREGEX_CASE_INSENSITIVE, status);
    while (matcher.find(status)) {
      const icu::UnicodeString attributes = matcher.group(1, status);
      std::string content;
      matcher.group(2, status).toUTF8String(content);
      const SSMLParsedTag::Range range{utf8Offset(matcher.start(status)), utf8Offset(matcher.end(status))};
      if (name == icu::UnicodeString(u"phoneme")) {
        if (auto ph = firstGroup(u"\\bph\\s*=\\s*[\"']([^\"']*)[\"']", attributes)) {
          auto alphabet = firstGroup(u"\\balphabet\\s*=\\s*[\"']([^\"']*)[\"']", attributes);
          tags.push_back({SSMLParsedTag::Phoneme{alphabet.value_or("ipa"), *ph, content}, range});
        }
      } else if (name == icu::UnicodeString(u"sub")) {
        if (auto alias = firstGroup(u"\\balias\\s*=\\s*[\"']([^\"']*)[\"']", attributes)) {
          tags.push_back({SSMLParsedTag::Sub{*alias, content}, range});
        }
      } else if (auto kind = firstGroup(u"\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']", attributes)) {
        tags.push_back({SSMLParsedTag::SayAs{*kind, firstGroup(u"\\bformat\\s*=\\s*[\"']([^\"']*)[\"']", attributes),
                                             content},
                        range});
      }
    }
  }
  std::stable_sort(tags.begin(), tags.end(),
                   [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.range.begin > b.range.begin; });
  return tags;
}

TEST(SSMLTagParserTest, FindsWhatTheRegularExpressionsFind) {
  const std::vector<std::string> pieces{
      "<phoneme", "<sub", "<say-as", "</phoneme>", "</sub>", "</say-as>", "<PHONEME", "</SUB>", "<\xC5\xBFub",
      " ", "  ", "\t", "\n", ">", "<", "/", "ph='x'", "alias=\"y\"", "interpret-as='date'", "format='dmy'",
      "a", "\xC3\xA9", "=", "'", "\"", "ph=", "12/25/2023", "<sub alias='y'>", "<phoneme ph=\"p\">",
      "<Say-As interpret-as='time' format=\"x\">", "<sub  >", "<phoneme\t>"};
  std::mt19937 random(99);
  int withElements = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(1, 16)(random);
    for (int i = 0; i < count; ++i) text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags, parsedByRegularExpressions(text)) << text;
    if (!tags.empty()) ++withElements;
  }
  // The pieces make elements often enough for the comparison to mean something.
  EXPECT_GT(withElements, 1000);
}

// Crafted openings without an end must not make the search quadratic; a
// slow path shows up as the test's time-out.
TEST(SSMLProcessorTest, LongCraftedInputsComeBackUnchanged) {
  std::string openings;
  while (openings.size() < (1u << 20)) openings += "<phoneme a ";
  EXPECT_EQ(SSMLProcessor::process(openings).text, openings);
  EXPECT_TRUE(SSMLTagParser::parse(openings).empty());

  std::string unclosed;
  while (unclosed.size() < (1u << 20)) unclosed += "<sub a='b'>c";
  EXPECT_EQ(SSMLProcessor::process(unclosed).text, unclosed);

  const std::string digits = "'" + std::string(1 << 20, '7');
  EXPECT_EQ(SSMLProcessor::process("<say-as interpret-as='time'>" + digits + "</say-as>").text, digits);

  std::string many;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    many += "w <phoneme ph='p'>x</phoneme> ";
    expected += "w x ";
  }
  const SSMLProcessingResult result = SSMLProcessor::process(many);
  EXPECT_EQ(result.text, expected);
  ASSERT_EQ(result.phoneticOverrides.size(), 20000u);
  EXPECT_EQ(result.phoneticOverrides.back().wordIndex, 39999);
}

}  // namespace
}  // namespace kestrelvox
