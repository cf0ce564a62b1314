#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

// The on-device language model: a conversation per request, answering with a
// structured record. Nothing is sent off the machine.
namespace platform::lang {

enum class LanguageModelAvailability {
  available,
  deviceNotEligible,       // this computer cannot run the model
  intelligenceNotEnabled,  // the user has switched the system's model off
  modelNotReady,           // the model is still being downloaded or prepared
  unsupportedPlatform,     // the system has no on-device language model
  otherReason,
};

// How an answer is generated; an absent value leaves the model's default.
struct GenerationOptions {
  std::optional<double> temperature{};
  std::optional<int> maximumResponseTokens{};

  bool operator==(const GenerationOptions&) const = default;
};

// The shape of the record the model answers with, as data, so that a backend
// can both constrain generation and describe it in the prompt.
struct SchemaProperty {
  enum class Type { boolean, integerList };
  // Bounds on the number of elements of a list.
  struct CountGuide {
    int minimum = 0;
    int maximum = 0;
    bool operator==(const CountGuide&) const = default;
  };

  std::string name{};
  Type type = Type::boolean;
  std::string description{};  // the guide the model reads for this property
  std::optional<CountGuide> count{};

  bool operator==(const SchemaProperty&) const = default;
};

struct GenerationSchema {
  std::string name{};  // the record's name
  std::optional<std::string> description{};
  std::vector<SchemaProperty> properties{};  // in this order

  bool operator==(const GenerationSchema&) const = default;
};

struct LanguageModelRequest {
  std::string prompt{};
  GenerationSchema schema{};
  bool includeSchemaInPrompt = true;
  GenerationOptions options{};

  bool operator==(const LanguageModelRequest&) const = default;
};

// One conversation, started with its instructions.
class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;
  // The answer as a JSON object with the schema's properties. Throws the
  // model's errors; CancellationError when `token` stops the request.
  virtual std::string respond(const LanguageModelRequest& request, std::stop_token token) = 0;
};

// Thread-safe.
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  // Asked anew on every call: it can change while the program runs.
  virtual LanguageModelAvailability availability() const = 0;
  // A fresh conversation with no tools; throws when the model is unavailable.
  virtual std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions) = 0;
};

// Thrown by a model that cannot be used.
class LanguageModelUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The model of this system. Linux has no on-device language model: it
// reports unsupportedPlatform and makeSession throws
// LanguageModelUnavailable.
std::shared_ptr<LanguageModel> systemLanguageModel();

}  // namespace platform::lang
