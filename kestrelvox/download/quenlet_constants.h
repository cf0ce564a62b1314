#pragma once

#include <array>

namespace kestrelvox {

// The fixed values of the Quenlet engine. The model registry names the
// synthesizer bundles after `frameBuckets`, so they live beside it.
struct QuenletConstants {
  // Frame counts the synthesizer bundles are compiled for, ascending.
  static constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
  // The most frames one chunk may produce: the largest bucket.
  static constexpr int maxFrames = frameBuckets.back();
  static constexpr int sampleRate = 24000;
  // Audio samples per frame.
  static constexpr int hopLength = 256;
  // The encoder's fixed token length.
  static constexpr int encoderTokens = 512;
  // The longest chunk of phoneme text, in characters.
  static constexpr int maxPhonemeChunkChars = 240;
  static constexpr float defaultNoiseScale = 0.667f;
  static constexpr float defaultSpeed = 1.0f;
  // Fade-in and fade-out of every chunk's audio, and the same in samples.
  static constexpr double edgeFadeMs = 5.0;
  static constexpr int edgeFadeSamples = static_cast<int>(edgeFadeMs * sampleRate / 1000);

  // Channels of the prior statistics and of the synthesizer's latent input:
  // 192 for the micro models, 128 for nano. A template so that the registry,
  // which includes this header, needs nothing of the engine's variant type.
  template <typename Variant>
  static constexpr int interChannels(const Variant& variant) {
    return variant == Variant::micro ? 192 : 128;
  }
};

}  // namespace kestrelvox
