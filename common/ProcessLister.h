// The process lister behind the SNTP refresh.
#ifndef CORVEX_PROCESS_LISTER_H
#define CORVEX_PROCESS_LISTER_H

namespace corvex::store {

enum class Listing { Listed, NotListed, Failed };

// Runs "ps -x" and tells whether a piece of its output of at most 1023
// characters (a line, or a part of a longer one) holds the pattern and not
// "/bin/grep". Failed when the lister cannot be found or started, or does not
// exit with status 0 within a few seconds: its listing is then not to be
// trusted as a list of every process. (A broker that reaps its children
// itself leaves no status to check: a listing read to its end then counts.)
Listing FindProcess(const char *pattern);

}  // namespace corvex::store

#endif
