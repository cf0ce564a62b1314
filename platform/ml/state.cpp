#include "platform/ml/state.h"

#include <map>

#include "platform/ml/ml_error.h"

namespace platform::ml {

struct State::Impl {
  std::map<std::string, MultiArray, std::less<>> tensors;
};

State State::make(const std::vector<FeatureDescription>& descriptions) {
  auto impl = std::make_shared<Impl>();
  for (const auto& d : descriptions) {
    if (!d.multiArrayConstraint) {
      throw MLError(MLError::Code::invalidArgument, "State '" + d.name + "' has no tensor description");
    }
    impl->tensors.insert_or_assign(d.name, MultiArray::make(d.multiArrayConstraint->shape, d.multiArrayConstraint->dataType));
  }
  return State(std::move(impl));
}

std::set<std::string> State::names() const {
  std::set<std::string> out;
  for (const auto& [name, tensor] : impl_->tensors) out.insert(name);
  return out;
}

bool State::contains(std::string_view name) const { return impl_->tensors.find(name) != impl_->tensors.end(); }

MultiArray State::tensor(std::string_view name) const {
  auto it = impl_->tensors.find(name);
  if (it == impl_->tensors.end()) {
    throw MLError(MLError::Code::missingFeature, "State has no tensor named '" + std::string(name) + "'");
  }
  return it->second;
}

}  // namespace platform::ml
