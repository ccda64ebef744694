#include "StoreIndex.h"

#include <cctype>

namespace corvex::store {

std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
