#include "StoreIndex.h"

#include <cctype>

namespace corvex::store {

void LowerInPlace(std::string &s)
{
    for (char &c : s) {
        const auto u = static_cast<unsigned char>(c);
        // tolower changes only upper-case letters: ASCII ones, and in some
        // locales bytes above 127. Everything else needs no call.
        if ((u >= 'A' && u <= 'Z') || u >= 0x80)
            c = static_cast<char>(std::tolower(u));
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
