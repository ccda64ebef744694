// SHA-256 of a byte string, for telling whether a journal is whole.
#ifndef CORVEX_SHA256_H
#define CORVEX_SHA256_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvex {

std::array<std::uint8_t, 32> Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace corvex

#endif
