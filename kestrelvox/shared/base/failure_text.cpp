#include "kestrelvox/shared/base/failure_text.h"

namespace kestrelvox {

std::string failureText(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace kestrelvox
