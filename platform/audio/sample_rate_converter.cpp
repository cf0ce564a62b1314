#include "platform/audio/sample_rate_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform::audio {

struct SampleRateConverter::Impl {
  soxr_t soxr = nullptr;
  bool resampling = false;
  double ratio = 1;  // output rate / input rate
  std::uint32_t inChannels = 1;
  std::uint32_t outChannels = 1;
  std::vector<std::vector<float>> folded;   // input folded to the output channels
  std::vector<std::vector<float>> pending;  // converted frames that did not fit the caller's output
  std::size_t pendingOffset = 0;
  std::vector<std::vector<float>> chunk;  // resampler output on its way to `pending`
  std::vector<float> channelScratch;
  std::vector<const float*> inPointers;      // the folded input's planes
  std::vector<const float*> offsetPointers;  // the same, from the first frame not yet taken
  std::vector<float*> outPointers;
  bool inputEnded = false;
  bool finished = false;

  ~Impl() {
    if (soxr) soxr_delete(soxr);
  }

  std::size_t pendingFrames() const { return pending.empty() ? 0 : pending[0].size() - pendingOffset; }

  // The input's frames in the output's channels: the input's own planes
  // when they already are (float, not interleaved, same channel count),
  // else `folded`.
  const float* const* fold(const PCMBuffer& buffer) {
    const std::uint32_t n = buffer.frameLength();
    const auto& format = buffer.format();
    const bool floatPlanes =
        format.commonFormat() == AudioCommonFormat::pcmFloat32 && (!format.isInterleaved() || inChannels == 1);
    if (floatPlanes && outChannels == inChannels) {
      for (std::uint32_t c = 0; c < inChannels; ++c) inPointers[c] = buffer.floatChannelData()[c];
      return inPointers.data();
    }
    for (auto& plane : folded) plane.resize(n);
    if (outChannels == inChannels) {
      for (std::uint32_t c = 0; c < inChannels; ++c) buffer.copyChannelAsFloat(c, folded[c].data(), n);
    } else if (outChannels == 1) {
      // Summed in channel order, then scaled: the same arithmetic whether
      // the channels are read in place or converted first.
      float* mono = folded[0].data();
      const float scale = 1.0f / static_cast<float>(inChannels);
      if (floatPlanes) {
        float* const* planes = buffer.floatChannelData();
        const float* first = planes[0];
        for (std::uint32_t i = 0; i < n; ++i) mono[i] = first[i];
        for (std::uint32_t c = 1; c < inChannels; ++c) {
          const float* other = planes[c];
          for (std::uint32_t i = 0; i < n; ++i) mono[i] += other[i];
        }
      } else {
        buffer.copyChannelAsFloat(0, mono, n);
        channelScratch.resize(n);
        for (std::uint32_t c = 1; c < inChannels; ++c) {
          buffer.copyChannelAsFloat(c, channelScratch.data(), n);
          const float* other = channelScratch.data();
          for (std::uint32_t i = 0; i < n; ++i) mono[i] += other[i];
        }
      }
      for (std::uint32_t i = 0; i < n; ++i) mono[i] *= scale;
    } else if (inChannels == 1) {
      buffer.copyChannelAsFloat(0, folded[0].data(), n);
      for (std::uint32_t c = 1; c < outChannels; ++c) folded[c] = folded[0];
    } else {
      for (std::uint32_t c = 0; c < outChannels; ++c) {
        if (c < inChannels) {
          buffer.copyChannelAsFloat(c, folded[c].data(), n);
        } else {
          std::fill(folded[c].begin(), folded[c].end(), 0.0f);
        }
      }
    }
    for (std::uint32_t c = 0; c < outChannels; ++c) inPointers[c] = folded[c].data();
    return inPointers.data();
  }

  void compactPending() {
    if (pendingOffset == 0) return;
    for (auto& plane : pending) plane.erase(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(pendingOffset));
    pendingOffset = 0;
  }

  // Frames that did not fit the caller's output wait in `pending`.
  void keep(const float* const* planes, std::size_t frames) {
    if (frames == 0) return;
    compactPending();
    for (std::uint32_t c = 0; c < outChannels; ++c) pending[c].insert(pending[c].end(), planes[c], planes[c] + frames);
  }

  // Runs `frames` frames (or, with `source` null, the end of the input:
  // whatever the filter still holds) through the resampler. Output goes
  // straight into `output` from frame `written` up to `capacity`; the rest
  // into `pending`.
  const char* resample(const float* const* source, std::size_t frames, float* const* output, std::size_t capacity,
                       std::uint32_t& written) {
    const bool flushing = source == nullptr;
    std::size_t consumed = 0;
    while (true) {
      // Into the caller's output while it has room, then into the chunk.
      const bool direct = written < capacity;
      std::size_t room;
      if (direct) {
        for (std::uint32_t c = 0; c < outChannels; ++c) outPointers[c] = output[c] + written;
        room = capacity - written;
      } else {
        const std::size_t chunkFrames =
            flushing ? 4096 : static_cast<std::size_t>(std::ceil(static_cast<double>(frames - consumed) * ratio)) + 64;
        for (auto& plane : chunk) plane.resize(std::max(plane.size(), chunkFrames));
        for (std::uint32_t c = 0; c < outChannels; ++c) outPointers[c] = chunk[c].data();
        room = chunk[0].size();
      }
      std::size_t used = 0;
      std::size_t produced = 0;
      soxr_error_t error;
      if (flushing) {
        error = soxr_process(soxr, nullptr, 0, nullptr, outPointers.data(), room, &produced);
      } else {
        for (std::uint32_t c = 0; c < outChannels; ++c) offsetPointers[c] = source[c] + consumed;
        error =
            soxr_process(soxr, offsetPointers.data(), frames - consumed, &used, outPointers.data(), room, &produced);
      }
      if (error) return error;
      if (direct) {
        written += static_cast<std::uint32_t>(produced);
      } else {
        keep(outPointers.data(), produced);
      }
      consumed += used;
      // Done once the input is taken and the resampler could not fill the
      // space it had; a flush is done when it gives nothing more.
      if (flushing ? produced == 0 : (consumed >= frames && produced < room)) break;
    }
    return nullptr;
  }
};

std::unique_ptr<SampleRateConverter> SampleRateConverter::create(const AudioFormat& input, const AudioFormat& output) {
  if (output.commonFormat() != AudioCommonFormat::pcmFloat32 || (output.isInterleaved() && output.channelCount() > 1)) {
    return nullptr;
  }
  const double ratio = output.sampleRate() / input.sampleRate();
  if (!std::isfinite(ratio) || ratio <= 0 || ratio > 256 || ratio < 1.0 / 256) return nullptr;
  return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(input, output));
}

SampleRateConverter::SampleRateConverter(const AudioFormat& input, const AudioFormat& output)
    : input_(input), output_(output), impl_(std::make_unique<Impl>()) {
  impl_->inChannels = input.channelCount();
  impl_->outChannels = output.channelCount();
  impl_->ratio = output.sampleRate() / input.sampleRate();
  impl_->resampling = input.sampleRate() != output.sampleRate();
  impl_->folded.resize(impl_->outChannels);
  impl_->pending.resize(impl_->outChannels);
  impl_->chunk.resize(impl_->outChannels);
  impl_->inPointers.resize(impl_->outChannels);
  impl_->offsetPointers.resize(impl_->outChannels);
  impl_->outPointers.resize(impl_->outChannels);
}

SampleRateConverter::~SampleRateConverter() = default;

namespace {

unsigned long soxrRecipe(SampleRateConverterAlgorithm algorithm, int quality) {
  unsigned long recipe;
  if (quality >= kConverterQualityMax) {
    recipe = SOXR_VHQ;
  } else if (quality >= kConverterQualityHigh) {
    recipe = SOXR_HQ;
  } else if (quality >= kConverterQualityMedium) {
    recipe = SOXR_MQ;
  } else if (quality >= kConverterQualityLow) {
    recipe = SOXR_LQ;
  } else {
    recipe = SOXR_QQ;
  }
  switch (algorithm) {
    case SampleRateConverterAlgorithm::normal: recipe |= SOXR_LINEAR_PHASE; break;
    case SampleRateConverterAlgorithm::mastering: recipe |= SOXR_LINEAR_PHASE | SOXR_STEEP_FILTER; break;
    case SampleRateConverterAlgorithm::minimumPhase: recipe |= SOXR_MINIMUM_PHASE; break;
  }
  return recipe;
}

}  // namespace

ConverterOutputStatus SampleRateConverter::convert(PCMBuffer& output, std::optional<std::string>& error,
                                                   const ConverterInputBlock& inputBlock) {
  error.reset();
  if (!(output.format() == output_)) {
    error = "Output buffer format does not match the converter's output format";
    return ConverterOutputStatus::error;
  }
  Impl& impl = *impl_;
  output.setFrameLength(0);
  if (impl.resampling && !impl.soxr) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(soxrRecipe(algorithm_, quality_), 0);
    soxr_error_t soxrError = nullptr;
    impl.soxr = soxr_create(input_.sampleRate(), output_.sampleRate(), impl.outChannels, &soxrError, &io, &quality,
                            nullptr);
    if (!impl.soxr) {
      error = std::string("Failed to create the resampler: ") + (soxrError ? soxrError : "unknown error");
      return ConverterOutputStatus::error;
    }
  }

  const std::uint32_t capacity = output.frameCapacity();
  float* const* planes = output.floatChannelData();
  std::uint32_t written = 0;
  bool ranDry = false;
  while (written < capacity) {
    const std::size_t available = impl.pendingFrames();
    if (available > 0) {
      const std::size_t take = std::min<std::size_t>(available, capacity - written);
      for (std::uint32_t c = 0; c < impl.outChannels; ++c) {
        std::memcpy(planes[c] + written, impl.pending[c].data() + impl.pendingOffset, take * sizeof(float));
      }
      impl.pendingOffset += take;
      written += static_cast<std::uint32_t>(take);
      if (impl.pendingFrames() == 0) {
        for (auto& plane : impl.pending) plane.clear();
        impl.pendingOffset = 0;
      }
      continue;
    }
    if (impl.finished) break;
    if (impl.inputEnded) {
      if (impl.resampling) {
        if (const char* failure = impl.resample(nullptr, 0, planes, capacity, written)) {
          error = std::string("Resampling failed: ") + failure;
          return ConverterOutputStatus::error;
        }
      }
      impl.finished = true;
      continue;
    }
    const double wanted = std::ceil(static_cast<double>(capacity - written) / impl.ratio);
    ConverterInputStatus status = ConverterInputStatus::endOfStream;
    const PCMBuffer* input = inputBlock(static_cast<std::uint32_t>(std::clamp(wanted, 1.0, 4294967295.0)), status);
    if (status == ConverterInputStatus::endOfStream) {
      impl.inputEnded = true;
      continue;
    }
    if (status == ConverterInputStatus::noDataNow || !input) {
      ranDry = true;
      break;
    }
    if (!(input->format() == input_)) {
      error = "Input buffer format does not match the converter's input format";
      return ConverterOutputStatus::error;
    }
    if (input->frameLength() == 0) {
      ranDry = true;
      break;
    }
    const std::uint32_t frames = input->frameLength();
    const float* const* source = impl.fold(*input);
    if (impl.resampling) {
      if (const char* failure = impl.resample(source, frames, planes, capacity, written)) {
        error = std::string("Resampling failed: ") + failure;
        return ConverterOutputStatus::error;
      }
    } else {
      const std::uint32_t take = std::min(frames, capacity - written);
      for (std::uint32_t c = 0; c < impl.outChannels; ++c) {
        if (take > 0) std::memcpy(planes[c] + written, source[c], take * sizeof(float));
      }
      written += take;
      for (std::uint32_t c = 0; c < impl.outChannels; ++c) impl.offsetPointers[c] = source[c] + take;
      impl.keep(impl.offsetPointers.data(), frames - take);
    }
  }
  output.setFrameLength(written);
  if (impl.finished && impl.pendingFrames() == 0) return ConverterOutputStatus::endOfStream;
  if (ranDry) return ConverterOutputStatus::inputRanDry;
  return ConverterOutputStatus::haveData;
}

}  // namespace platform::audio
