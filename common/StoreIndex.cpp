#include "StoreIndex.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace corvex::store {

namespace {

// Whether eight bytes hold one that tolower may change: an ASCII upper-case
// letter or a byte above 127.
bool MayLower(std::uint64_t bytes)
{
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    if ((bytes & kHigh) != 0)
        return true;
    // Each byte is below 0x80 here, so no sum carries into the next byte:
    // the high bit says >= 'A' in the first, > 'Z' in the second.
    const std::uint64_t fromA = bytes + 0x3f3f3f3f3f3f3f3fULL;
    const std::uint64_t pastZ = bytes + 0x2525252525252525ULL;
    return (fromA & ~pastZ & kHigh) != 0;
}

}  // namespace

void LowerInPlace(std::string &s)
{
    // Names are nearly always lower case already: looked at eight bytes at a time.
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, s.data() + i, sizeof bytes);
        if (MayLower(bytes))
            break;
    }
    for (; i < s.size(); ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        // tolower changes only upper-case letters: ASCII ones, and in some
        // locales bytes above 127. Everything else needs no call.
        if ((u >= 'A' && u <= 'Z') || u >= 0x80)
            s[i] = static_cast<char>(std::tolower(u));
    }
}

std::string Lower(std::string s)
{
    LowerInPlace(s);
    return s;
}

std::string EntryName(const std::string &section, const char *key)
{
    std::string name(section);
    name += ':';
    name += key;
    return name;
}

}  // namespace corvex::store
