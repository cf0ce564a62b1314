#pragma once

#include <string_view>

namespace talvex {

// Whether `signature` (64 raw bytes) is a valid Ed25519 signature of
// `message` under `publicKey` (32 raw bytes). False for keys or signatures of
// another size, or that the library refuses.
bool verifyEd25519Signature(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace talvex
