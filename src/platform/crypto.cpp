/*
 * Gives the hex form of the SHA-256 digest and the two byte loops that need no library, comparison
 * and wiping, both through volatile pointers so every byte is touched.
 */
#include "platform/crypto.h"

namespace qm::platform {

std::string sha256_hex(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(SHA256_SIZE * 2);
    for (const unsigned char byte : sha256(bytes)) {
        // High nibble first, so a byte 0xa5 gives "a5".
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    }
    return out;
}

bool equal_in_constant_time(const void* a, const void* b, std::size_t size) {
    // Volatile reads: the compiler may not stop at the first difference.
    const volatile unsigned char* left = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* right = static_cast<const volatile unsigned char*>(b);
    // Every byte's XOR is ORed in and the loop never returns early; any differing bit keeps the
    // result nonzero.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < size; ++i)
        difference |= static_cast<unsigned char>(left[i] ^ right[i]);
    return difference == 0;
}

void wipe(void* data, std::size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

}  // namespace qm::platform
