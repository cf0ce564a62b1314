#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/tts/supertonic3/supertonic3_error.h"
#include "kestrelvox/tts/supertonic3/supertonic3_types.h"
#include "test_support/base/comma_locale.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace kestrelvox {
namespace {

// One component as JSON text: `outer` × `rows` × `columns` numbers
// (0.5, 1.5, ...) under the given dims.
std::string component(const std::string& dims, int outer, int rows, int columns, bool withType = true) {
  std::string data = "[";
  int next = 0;
  for (int o = 0; o < outer; ++o) {
    data += o ? ",[" : "[";
    for (int r = 0; r < rows; ++r) {
      data += r ? ",[" : "[";
      for (int c = 0; c < columns; ++c) {
        if (c) data += ",";
        data += std::to_string(next++) + ".5";
      }
      data += "]";
    }
    data += "]";
  }
  data += "]";
  std::string text = R"({"data":)" + data + R"(,"dims":)" + dims;
  if (withType) text += R"(,"type":"float32")";
  return text + "}";
}

std::string voiceFile(const std::string& ttl, const std::string& dp) {
  return R"({"style_ttl":)" + ttl + R"(,"style_dp":)" + dp + R"(,"extra":1})";
}

const std::string goodTtl = component("[1,50,256]", 1, 50, 256);
const std::string goodDp = component("[1,8,16]", 1, 8, 16);

TEST(Supertonic3VoiceStyleTest, Load) {
  test_support::TemporaryDirectory folder;
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty());

  const auto good = folder / "F2.json";
  test_support::writeTextFile(good, voiceFile(goodTtl, goodDp));
  const Supertonic3VoiceStyle style = Supertonic3VoiceStyle::load(good);
  EXPECT_EQ(style.name, "F2");
  ASSERT_EQ(style.ttlValues.size(), 12800u);
  ASSERT_EQ(style.dpValues.size(), 128u);
  EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
  EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));
  // Row-major: the second row starts at value 256.
  EXPECT_EQ(style.ttlValues[257], 257.5f);
  EXPECT_EQ(style.dpValues[127], 127.5f);

  using Kind = Supertonic3Error::Kind;
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Kind kind;
    std::string start;
  } failures[] = {
      {"ttl_dims.json", voiceFile(component("[50,256]", 1, 50, 256), goodDp), Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
      {"dp_dims.json", voiceFile(goodTtl, component("[1,8,15]", 1, 8, 15)), Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8, 15]"},
      {"both.json", voiceFile(component("[1,50]", 1, 1, 50), component("[8,16]", 1, 8, 16)),
       Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50]"},
      {"no_type.json", voiceFile(goodTtl, component("[1,8,16]", 1, 8, 16, false)), Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + (folder / "no_type.json").string() + ": decode: "},
      {"string_dim.json", voiceFile(component(R"([1,"50",256])", 1, 50, 256), goodDp), Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + (folder / "string_dim.json").string() + ": decode: "},
      {"flat_data.json", voiceFile(R"({"data":[1,2],"dims":[1,50,256],"type":"f"})", goodDp),
       Kind::voiceStyleLoadFailed, "Supertonic3 voice style load failed at " + (folder / "flat_data.json").string() +
                                       ": decode: "},
      {"missing.json", std::nullopt, Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + (folder / "missing.json").string() + ": "},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    if (failure.content) test_support::writeTextFile(folder / failure.name, *failure.content);
    try {
      Supertonic3VoiceStyle::load(folder / failure.name);
      ADD_FAILURE() << "loaded";
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.kind(), failure.kind);
      EXPECT_EQ(std::string(error.what()).substr(0, failure.start.size()), failure.start) << error.what();
      if (failure.kind == Kind::voiceStyleShapeMismatch) {
        EXPECT_EQ(std::string(error.what()), failure.start);
      }
    }
  }
}

// Data that does not fill its dims (cut short, padded or ragged) is refused
// at load, naming the file and the component, not read as a tensor of
// another size that only a model would refuse.
TEST(Supertonic3VoiceStyleTest, DataMustFillItsDims) {
  test_support::TemporaryDirectory folder;
  // As many values as the dims declare, the first row holding one of the
  // second's.
  std::string ragged = goodTtl;
  ragged.replace(ragged.find("],[256.5,"), 9, ",256.5],[");
  const struct {
    const char* name;
    std::string content;
    std::string reason;
  } cases[] = {
      {"rows.json", voiceFile(component("[1,50,256]", 1, 2, 3), goodDp),
       "style_ttl data block 0 holds 2 rows, its dims [1, 50, 256] declare 50"},
      {"values.json", voiceFile(component("[1,50,256]", 1, 50, 255), goodDp),
       "style_ttl data row 0 of block 0 holds 255 values, its dims [1, 50, 256] declare 256"},
      {"ragged.json", voiceFile(ragged, goodDp),
       "style_ttl data row 0 of block 0 holds 257 values, its dims [1, 50, 256] declare 256"},
      {"blocks.json", voiceFile(goodTtl, component("[1,8,16]", 2, 8, 16)),
       "style_dp data holds 2 blocks, its dims [1, 8, 16] declare 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::writeTextFile(folder / c.name, c.content);
    try {
      Supertonic3VoiceStyle::load(folder / c.name);
      ADD_FAILURE() << "loaded";
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
      EXPECT_EQ(std::string(error.what()),
                "Supertonic3 voice style load failed at " + (folder / c.name).string() + ": " + c.reason);
    }
  }
}

TEST(Supertonic3VoiceStyleDataTest, EncodesWhatItDecodes) {
  const Supertonic3VoiceStyleData data{{{{{0.1f, -2.0f}}}, {1, 1, 2}, "float32"}, {{{{3.0f}}}, {1, 1, 1}, "f"}};
  EXPECT_EQ(Supertonic3VoiceStyleData::decode(data.encode()), data);
}

TEST(Supertonic3ConfigTest, Decoding) {
  test_support::CommaNumericLocale comma;
  const Supertonic3Config config = Supertonic3Config::decode(
      R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 16},
          "other": true})");
  EXPECT_EQ(config.ae.sampleRate, 24000);
  EXPECT_EQ(config.ae.baseChunkSize, 256);
  EXPECT_EQ(config.ttl.chunkCompressFactor, 4);
  EXPECT_EQ(config.ttl.latentDim, 16);
  EXPECT_EQ(Supertonic3Config::decode(config.encode()), config);

  const Supertonic3Config defaults = Supertonic3Config::defaults();
  EXPECT_EQ(defaults.ae.sampleRate, 44100);
  EXPECT_EQ(defaults.ae.baseChunkSize, 512);
  EXPECT_EQ(defaults.ttl.chunkCompressFactor, 6);
  EXPECT_EQ(defaults.ttl.latentDim, 24);

  for (const char* bad : {
           R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4}})",
           R"({"ae": {"sample_rate": 24000.5, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 16}})",
           R"({"ae": {"sample_rate": "24000", "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 16}})",
           R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}})",
           R"([])",
           R"({"ae": )",
       }) {
    EXPECT_ANY_THROW(Supertonic3Config::decode(bad)) << bad;
  }
}

TEST(Supertonic3VoiceTest, NamesAndFiles) {
  EXPECT_EQ(supertonic3VoiceFromName("f5"), Supertonic3Voice::f5);
  EXPECT_EQ(supertonic3VoiceFromName("M2"), Supertonic3Voice::m2);
  EXPECT_EQ(supertonic3VoiceFromName("F6"), std::nullopt);
  EXPECT_EQ(supertonic3VoiceFromName(""), std::nullopt);
  EXPECT_EQ(supertonic3VoiceFromRawValue("m2"), std::nullopt);
  EXPECT_EQ(fileName(Supertonic3Voice::m3), "voice_styles/M3.json");
  EXPECT_EQ(defaultSupertonic3Voice, Supertonic3Voice::m1);
  EXPECT_EQ(supertonic3QuantizationFromRawValue("int6"), Supertonic3Quantization::int6);
  EXPECT_EQ(supertonic3QuantizationFromRawValue("INT6"), std::nullopt);
}

TEST(Supertonic3VectorEstimatorTest, VariantsAndEquality) {
  using VE = Supertonic3VectorEstimator;
  using Q = Supertonic3Quantization;
  EXPECT_EQ(VE::default_(), VE::aneBucketed(Q::int4));
  const std::vector<std::pair<VE, std::optional<std::string>>> variants = {
      {VE::dynamic(Q::int8), "dyn-int8"},     {VE::dynamic(Q::int6), "dyn-int6"},
      {VE::dynamic(Q::int4), "dyn-int4"},     {VE::aneBucketed(Q::int8), "ane-int8"},
      {VE::aneBucketed(Q::int6), "ane-int6"}, {VE::aneBucketed(Q::int4), "ane-int4"},
      {VE::fp16Dynamic(), std::nullopt},
  };
  // Every variant is itself and none of the others.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    EXPECT_EQ(variants[i].first.downloadVariant(), variants[i].second) << i;
    for (std::size_t j = 0; j < variants.size(); ++j) EXPECT_EQ(variants[i].first == variants[j].first, i == j) << i << j;
  }
}

}  // namespace
}  // namespace kestrelvox
