#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"

namespace kestrelvox {

namespace {

std::string describe(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

KokoroAneError KokoroAneError::modelNotLoaded(const std::string& name) {
  KokoroAneError error(Kind::modelNotLoaded, "KokoroAne model '" + name + "' not loaded. Call initialize() first.");
  error.text_ = name;
  return error;
}

KokoroAneError KokoroAneError::downloadFailed(const std::string& message) {
  KokoroAneError error(Kind::downloadFailed, "KokoroAne download failed: " + message);
  error.text_ = message;
  return error;
}

KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& path) {
  KokoroAneError error(Kind::vocabMissing, "KokoroAne vocab.json not found at " + path.string() + ".");
  error.path_ = path;
  return error;
}

KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& path, const std::string& message) {
  KokoroAneError error(Kind::vocabParseFailed,
                       "KokoroAne vocab.json at " + path.string() + " is malformed: " + message);
  error.path_ = path;
  error.text_ = message;
  return error;
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& path) {
  KokoroAneError error(Kind::voicePackMissing, "KokoroAne voice pack not found at " + path.string() + ".");
  error.path_ = path;
  return error;
}

KokoroAneError KokoroAneError::voiceNotFound(const std::string& voice, KokoroAneVariant variant,
                                             std::vector<std::string> available) {
  KokoroAneError error(Kind::voiceNotFound, "KokoroAne voice '" + voice + "' is not available for the " +
                                                std::string(toString(variant)) +
                                                " variant. Available: " + joined(available));
  error.text_ = voice;
  error.variant_ = variant;
  error.available_ = std::move(available);
  return error;
}

KokoroAneError KokoroAneError::invalidVoicePack(const std::string& message) {
  KokoroAneError error(Kind::invalidVoicePack, "KokoroAne voice pack is invalid: " + message);
  error.text_ = message;
  return error;
}

KokoroAneError KokoroAneError::phonemeSequenceTooLong(int count) {
  KokoroAneError error(Kind::phonemeSequenceTooLong,
                       "KokoroAne phoneme sequence has " + std::to_string(count) + " characters (max " +
                           std::to_string(KokoroAneConstants::maxPhonemeLength) + ").");
  error.count_ = count;
  return error;
}

KokoroAneError KokoroAneError::inputProcessingFailed(const std::string& message) {
  KokoroAneError error(Kind::inputProcessingFailed, "KokoroAne input processing failed: " + message);
  error.text_ = message;
  return error;
}

KokoroAneError KokoroAneError::acousticFramesExceedCap(long long have, long long cap) {
  KokoroAneError error(Kind::acousticFramesExceedCap, "KokoroAne PostAlbert produced T_a=" + std::to_string(have) +
                                                          " frames > MAX_FRAMES=" + std::to_string(cap) +
                                                          ". Chunk the input.");
  error.count_ = have;
  error.cap_ = cap;
  return error;
}

KokoroAneError KokoroAneError::predictionFailed(const std::string& stage, std::exception_ptr underlying) {
  KokoroAneError error(Kind::predictionFailed, "KokoroAne stage '" + stage + "' failed: " + describe(underlying));
  error.text_ = stage;
  error.underlying_ = std::move(underlying);
  return error;
}

KokoroAneError KokoroAneError::unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                     const std::string& got) {
  KokoroAneError error(Kind::unexpectedOutputShape, "KokoroAne stage '" + stage +
                                                        "' returned unexpected shape (expected " + expected +
                                                        ", got " + got + ").");
  error.text_ = stage;
  error.expected_ = expected;
  error.got_ = got;
  return error;
}

KokoroAneError KokoroAneError::nonFiniteModelOutput(const std::string& stage, const std::string& output) {
  KokoroAneError error(Kind::nonFiniteModelOutput,
                       "KokoroAne stage '" + stage + "' returned non-finite values in '" + output +
                           "'. The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas).");
  error.text_ = stage;
  error.expected_ = output;
  return error;
}

KokoroAneError KokoroAneError::audioConversionFailed(const std::string& message) {
  KokoroAneError error(Kind::audioConversionFailed, "KokoroAne audio conversion failed: " + message);
  error.text_ = message;
  return error;
}

}  // namespace kestrelvox
