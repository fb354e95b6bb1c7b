#pragma once

// The few cryptographic primitives the program needs outside TLS: secure random bytes, SHA-256,
// wiping secrets and comparing them. The system's library behind them is bound on first use,
// so a start that needs none of them does not load it.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qm::platform {

inline constexpr std::size_t SHA256_SIZE = 32;

// Fills `out` from the system's secure random source. std::runtime_error when there is none.
void random_bytes(std::span<unsigned char> out);

// SHA-256 of `bytes`. std::runtime_error when the library is missing.
std::array<unsigned char, SHA256_SIZE> sha256(std::string_view bytes);

// The same digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Overwrites memory that held a secret; the write is never optimised away. Needs no library.
void wipe(void* data, std::size_t size);

// Whether two buffers of `size` bytes are equal, in a time that depends only on `size`.
bool equal_in_constant_time(const void* a, const void* b, std::size_t size);

}  // namespace qm::platform
