#pragma once

#include <exception>
#include <string>

namespace kestrelvox {

// What a caught failure says in a log line or a wrapping error: its what()
// text, or "unknown error" for an empty pointer or a thrown value that is no
// std::exception.
std::string failureText(const std::exception_ptr& error);

}  // namespace kestrelvox
