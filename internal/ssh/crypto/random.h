// Cryptographic randomness from libcrypto's DRBG.
#pragma once

#include <cstdint>
#include <span>

namespace ssh::crypto {

// Fills out with random bytes; aborts the process if the DRBG fails, since
// nothing sound can follow a broken random source.
void RandomBytes(std::span<uint8_t> out);

}  // namespace ssh::crypto
