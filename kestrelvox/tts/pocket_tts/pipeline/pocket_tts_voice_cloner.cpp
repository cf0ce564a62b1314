#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_voice_cloner.h"

#include <algorithm>
#include <cstring>

#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/dsp/blas.h"
#include "platform/dsp/half.h"
#include "platform/sys/files.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {
namespace {

namespace pml = platform::ml;
constexpr int kFrameWidth = 1024;
constexpr int kProjectedWidth = 32;

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsVoiceCloner");
  return instance;
}

// The first `frames` frames of a [1, F, D] array, frame-major, read in the
// array's own element type and strides.
std::vector<float> extractConditioning(const pml::MultiArray& array, std::int64_t frames, std::int64_t width) {
  std::vector<float> values(static_cast<std::size_t>(frames * width));
  const pml::Strides& strides = array.strides();
  const std::int64_t frameStride = strides.size() < 3 ? width : strides[1];
  const std::int64_t valueStride = strides.size() < 3 ? 1 : strides[2];
  const bool contiguous = valueStride == 1 && frameStride == width;
  switch (array.dataType()) {
    case pml::DataType::float16: {
      const auto* data = array.dataAs<const platform::dsp::HalfBits>();
      if (contiguous) {
        platform::dsp::halfToFloat(data, values.data(), values.size());
      } else {
        for (std::int64_t i = 0; i < frames; ++i)
          for (std::int64_t j = 0; j < width; ++j)
            values[i * width + j] = platform::dsp::halfToFloat(data[valueStride * j + frameStride * i]);
      }
      break;
    }
    case pml::DataType::float32: {
      const auto* data = array.dataAs<const float>();
      if (contiguous) {
        std::copy_n(data, values.size(), values.begin());
      } else {
        for (std::int64_t i = 0; i < frames; ++i)
          for (std::int64_t j = 0; j < width; ++j) values[i * width + j] = data[valueStride * j + frameStride * i];
      }
      break;
    }
    default:
      // Any other element type by its logical value.
      for (std::int64_t i = 0; i < frames; ++i)
        for (std::int64_t j = 0; j < width; ++j) values[i * width + j] = static_cast<float>(array.value({0, i, j}));
      break;
  }
  return values;
}

std::vector<float> reproject(const std::vector<float>& conditioning, std::int64_t frames,
                             const PocketTtsVoiceCloner::SpeakerProjection& projection) {
  constexpr std::size_t kMatrix = static_cast<std::size_t>(kFrameWidth) * kProjectedWidth;
  if (conditioning.size() != static_cast<std::size_t>(frames * kFrameWidth) ||
      projection.encoderRecoverPinv.size() != kMatrix || projection.targetProj.size() != kMatrix)
    throw PocketTTSError::processingFailed("Speaker projection needs " + std::to_string(frames * kFrameWidth) +
                                           " conditioning values and two matrices of " + std::to_string(kMatrix) +
                                           " values");
  platform::dsp::initBlas();
  const int m = static_cast<int>(frames);
  std::vector<float> latent(static_cast<std::size_t>(frames) * kProjectedWidth);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, kProjectedWidth, kFrameWidth, 1.0f, conditioning.data(),
              kFrameWidth, projection.encoderRecoverPinv.data(), kProjectedWidth, 0.0f, latent.data(), kProjectedWidth);
  std::vector<float> result(static_cast<std::size_t>(frames) * kFrameWidth);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, kFrameWidth, kProjectedWidth, 1.0f, latent.data(),
              kProjectedWidth, projection.targetProj.data(), kProjectedWidth, 0.0f, result.data(), kFrameWidth);
  return result;
}

}  // namespace

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::filesystem::path& audioFile, const pml::Model& encoder,
                                                    const std::optional<SpeakerProjection>& projection) {
  std::vector<float> samples;
  try {
    samples = AudioConverter(static_cast<double>(sampleRate)).resampleAudioFile(audioFile);
  } catch (const std::exception& error) {
    throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
  }
  if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
  return cloneVoice(samples, encoder, projection);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::vector<float>& samples, const pml::Model& encoder,
                                                    const std::optional<SpeakerProjection>& projection) {
  const double duration = static_cast<double>(samples.size()) / sampleRate;
  const std::string seconds = platform::sys::formatFixed(duration, 1);
  if (duration < minDurationSeconds)
    throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + seconds + "s (minimum " +
                                           platform::sys::formatFixed(minDurationSeconds, 1) + "s required)");
  const std::size_t used = std::min<std::size_t>(samples.size(), encoderInputSamples);
  pml::MultiArray audio = pml::MultiArray::make({1, 1, encoderInputSamples}, pml::DataType::float32);
  std::copy_n(samples.begin(), used, audio.dataAs<float>());
  logger().info("Encoding " + std::to_string(used) + " samples (" + seconds + "s) padded/truncated to " +
                std::to_string(encoderInputSamples));

  pml::DictionaryFeatureProvider inputs;
  inputs.set("audio", audio);
  const pml::DictionaryFeatureProvider outputs = encoder.prediction(inputs);
  const auto conditioning = outputs.featureValue("conditioning");
  const pml::MultiArray array = conditioning ? conditioning->multiArrayValue() : pml::MultiArray();
  if (!array || array.shape().size() != 3)
    throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
  const std::int64_t encoded = array.shape()[1];
  const std::int64_t width = array.shape()[2];
  const auto needed = static_cast<std::int64_t>((used + frameSize - 1) / frameSize);
  const std::int64_t frames = std::min(needed, encoded);
  logger().info("Encoded to " + std::to_string(encoded) + " frames, using " + std::to_string(frames));

  std::vector<float> prompt = extractConditioning(array, frames, width);
  if (projection) prompt = reproject(prompt, frames, *projection);
  return PocketTtsVoiceData{.audioPrompt = std::move(prompt), .promptLength = frames, .cacheSnapshot = std::nullopt};
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
  std::string bytes(voice.audioPrompt.size() * 4, '\0');
  for (std::size_t i = 0; i < voice.audioPrompt.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &voice.audioPrompt[i], sizeof bits);
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  platform::sys::writeFileAtomically(file, bytes);
  logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const std::filesystem::path& file) {
  const std::string bytes = platform::sys::readFile(file);
  const std::size_t values = bytes.size() / 4;
  if (values == 0 || values % kFrameWidth != 0)
    throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(bytes.size()) +
                                           " bytes (not divisible by embedding dim " + std::to_string(kFrameWidth) +
                                           ")");
  const std::size_t frames = values / kFrameWidth;
  if (frames > static_cast<std::size_t>(maxVoiceFrames))
    throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max " +
                                           std::to_string(maxVoiceFrames) + ")");
  std::vector<float> prompt(values);
  for (std::size_t i = 0; i < values; ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<std::uint8_t>(bytes[4 * i + b]);
    std::memcpy(&prompt[i], &bits, sizeof bits);
  }
  logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                std::to_string(bytes.size() / 1024) + " KB)");
  return PocketTtsVoiceData{.audioPrompt = std::move(prompt),
                            .promptLength = static_cast<std::int64_t>(frames),
                            .cacheSnapshot = std::nullopt};
}

}  // namespace kestrelvox
