#pragma once

#include <string>

// Numbers as text, the same under every process locale.
namespace platform::sys {

// What printf's "%.<digits>f" prints in the C locale: 2.25 with 1 digit ->
// "2.2" (ties to even on the binary value), 3.0 with 2 -> "3.00"; "nan",
// "inf" and "-inf" for the non-finite values. The decimal separator is
// always a point, whatever LC_NUMERIC says.
std::string formatFixed(double value, int digits);

}  // namespace platform::sys
