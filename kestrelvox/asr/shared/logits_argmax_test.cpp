#include "kestrelvox/asr/shared/logits_argmax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "test_support/ml/programmatic_model.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;

TEST(LogitsArgmax, EveryElementTypeReadsAsItself) {
  // Two frames of four logits; frame 0 has a tie (first wins), frame 1 a
  // value that only survives when the type is read as what it is.
  const std::vector<double> values = {1, 5, 5, 0, 16777216, 16777217, -2, 3};
  const std::vector<int> expected = {1, 1};
  for (ml::DataType type : {ml::DataType::float32, ml::DataType::float64, ml::DataType::int32}) {
    const auto logits = test_support::ml::makeArray({1, 2, 4}, type, values);
    const auto result = LogitsArgmax::argmaxPerFrame(logits, 2, "logits");
    if (type == ml::DataType::float32) {
      EXPECT_EQ(result, (std::vector<int>{1, 0}));  // float32 cannot tell 16777217 from 16777216
    } else {
      EXPECT_EQ(result, expected) << ml::toString(type);
    }
  }
  const auto half = test_support::ml::makeArray({1, 2, 4}, ml::DataType::float16, {0.5, -1, 2, 2, -3, -1, -2, -4});
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(half, 2, "logits"), (std::vector<int>{2, 1}));
}

TEST(LogitsArgmax, HonoursStrides) {
  ml::MultiArray logits = ml::MultiArray::make({1, 3, 3}, ml::DataType::float32, {48, 16, 1});
  const double minusInfinity = -std::numeric_limits<double>::infinity();
  const double rows[3][3] = {{0, 2, 1}, {minusInfinity, -1, -5}, {4, 4, 9}};
  for (std::int64_t f = 0; f < 3; ++f) {
    for (std::int64_t v = 0; v < 3; ++v) logits.setValue({0, f, v}, rows[f][v]);
  }
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logits, 3, "logits"), (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logits, 1, "logits"), (std::vector<int>{1}));
  EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(logits, 0, "logits").empty());
}

// NaN never won the choice, so a frame of NaN came out as token 0 and a
// model answering NaN as a plausible transcript: a NaN or +infinity among
// the logits read is refused, naming the output and the element's logical
// index, in every layout; -infinity (a token ruled out) is a logit like any
// other, and frames past the count are not read.
TEST(LogitsArgmax, NonFiniteLogitsAreRefusedNamingTheOutput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const ml::Shape shape{1, 3, 4, 1};
  ml::MultiArray padded = ml::MultiArray::make(shape, ml::DataType::float32, {64, 16, 2, 1});
  for (const double bad : {nan, inf}) {
    for (const ml::DataType type : {ml::DataType::float32, ml::DataType::float16, ml::DataType::float64}) {
      std::vector<double> values(12, 0.0);
      values[1] = -inf;
      values[6] = bad;  // frame 1, token 2
      const auto dense = test_support::ml::makeArray(shape, type, values);
      for (std::int64_t i = 0; i < 12; ++i) padded.setValue(i, values[static_cast<std::size_t>(i)]);
      for (const ml::MultiArray& logits : {dense, padded}) {
        SCOPED_TRACE(logits.debugDescription());
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logits, 1, "logits"), std::vector<int>{0});
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { LogitsArgmax::argmaxPerFrame(logits, 2, "Joint output logits"); },
                 [&] { LogitsArgmax::argmax(logits, "Joint output logits"); }}) {
          try {
            call();
            ADD_FAILURE() << "no error";
          } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.payload(), "Joint output logits holds a value that is not finite at index 6");
          }
        }
      }
    }
  }
}

TEST(LogitsArgmax, RefusesArraysItCannotRead) {
  const auto flat = ml::MultiArray::make({2, 4}, ml::DataType::float32);
  const auto logits = ml::MultiArray::make({1, 2, 4}, ml::DataType::float32);
  EXPECT_THROW(LogitsArgmax::argmaxPerFrame(flat, 1, "logits"), ASRError);
  EXPECT_THROW(LogitsArgmax::argmaxPerFrame(logits, 3, "logits"), ASRError);
  EXPECT_THROW(LogitsArgmax::argmaxPerFrame(logits, -1, "logits"), ASRError);
}

TEST(LogitsArgmax, WholeArrayContiguousOrStrided) {
  const double minusInfinity = -std::numeric_limits<double>::infinity();
  // Logical order [1, 1, 1, 6]: a tie at 2 and 4 (the first wins).
  const std::vector<double> values = {minusInfinity, 1, 7, -3, 7, 0};
  const ml::Shape shape{1, 1, 1, 6};
  ml::MultiArray padded = ml::MultiArray::make(shape, ml::DataType::float32, {16, 16, 16, 2});
  for (std::int64_t i = 0; i < 6; ++i) padded.setValue(i, values[static_cast<std::size_t>(i)]);
  for (const ml::MultiArray& logits : {test_support::ml::makeArray(shape, ml::DataType::float32, values),
                                       test_support::ml::makeArray(shape, ml::DataType::float16, values), padded}) {
    EXPECT_EQ(LogitsArgmax::argmax(logits, "logits"), 2) << logits.debugDescription();
  }
  EXPECT_THROW(LogitsArgmax::argmax(ml::MultiArray::make({1, 0}, ml::DataType::float32), "logits"), ASRError);
}

// A frame whose logits are all -infinity came out as token 0, a token the
// model had ruled out with every other: it is refused, naming the output and
// the frame, in every layout and element type.
TEST(LogitsArgmax, AFrameThatRulesOutEveryTokenIsRefused) {
  const double minusInfinity = -std::numeric_limits<double>::infinity();
  const ml::Shape shape{1, 3, 4};
  std::vector<double> values = {0, -1, 2, minusInfinity, 1, 1, 1, 1, 3, 0, 0, 0};
  std::fill(values.begin() + 4, values.begin() + 8, minusInfinity);  // frame 1
  ml::MultiArray padded = ml::MultiArray::make(shape, ml::DataType::float32, {32, 8, 2});
  for (std::int64_t i = 0; i < 12; ++i) padded.setValue(i, values[static_cast<std::size_t>(i)]);
  for (const ml::MultiArray& logits : {test_support::ml::makeArray(shape, ml::DataType::float32, values),
                                       test_support::ml::makeArray(shape, ml::DataType::float16, values),
                                       test_support::ml::makeArray(shape, ml::DataType::float64, values), padded}) {
    SCOPED_TRACE(logits.debugDescription());
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logits, 1, "logits"), std::vector<int>{2});
    try {
      LogitsArgmax::argmaxPerFrame(logits, 3, "Joint output logits");
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_EQ(error.payload(), "Joint output logits rules out every token at frame 1: all its logits are -infinity");
    }
  }
  const std::vector<double> none(6, minusInfinity);
  ml::MultiArray strided = ml::MultiArray::make({1, 6}, ml::DataType::float32, {12, 2});
  for (std::int64_t i = 0; i < 6; ++i) strided.setValue(i, minusInfinity);
  for (const ml::MultiArray& logits : {test_support::ml::makeArray({1, 6}, ml::DataType::float32, none),
                                       test_support::ml::makeArray({1, 6}, ml::DataType::float64, none), strided}) {
    SCOPED_TRACE(logits.debugDescription());
    try {
      LogitsArgmax::argmax(logits, "Decoder output logits");
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.payload(), "Decoder output logits rules out every token: all its logits are -infinity");
    }
  }
}

}  // namespace
}  // namespace kestrelvox
