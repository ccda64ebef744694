#include "StoreIndex.h"

#include <cctype>

namespace corvex::store {

void LowerFrom(std::string &s, std::size_t i)
{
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
