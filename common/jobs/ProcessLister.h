// The process check behind the SNTP refresh: the process table read from
// /proc inside the broker's own process.
#ifndef CORVEX_PROCESS_LISTER_H
#define CORVEX_PROCESS_LISTER_H

#include <functional>
#include <string>
#include <sys/types.h>

namespace corvex::store {

enum class Listing { Listed, NotListed, Failed };

// Tells whether a process whose effective user is the caller's own has a
// command line (as "ps -x" prints it) that holds the pattern and does not
// hold "/bin/grep". Failed when the process table cannot be read: no answer
// is then to be trusted as a list of every process. Starts no process.
Listing FindProcess(const char *pattern);

// Calls visit with the id and the command column that "ps -x" prints in the
// C locale for every process in the table, every user's, until it returns
// true. A process that ends while it is read is left out. False when the
// table cannot be read.
bool ForEachProcess(const std::function<bool(long pid, const std::string &command)> &visit);

// The effective user of a process; false when it cannot be read (it ended).
bool EffectiveUser(long pid, uid_t &user);

}  // namespace corvex::store

#endif
