// Whether iniparser 4.1 loads a text without a complaint, decided the way its
// loader reads lines, so that a store it would refuse never reaches it: its
// error callback (which prints) is process-wide and not ours to change.
#ifndef CORVEX_STORE_SYNTAX_H
#define CORVEX_STORE_SYNTAX_H

#include <string>

namespace corvex::store {

// True when every line loads; otherwise false with the first line that does
// not, and why, in `why`.
bool LoadsCleanly(const std::string &text, std::string &why);

}  // namespace corvex::store

#endif
