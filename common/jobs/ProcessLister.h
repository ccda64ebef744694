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
//
// The process that last matched a pattern is kept (its id and start time):
// while it is the same process and still matches, it answers Listed without
// reading the table again. Any doubt reads the whole table.
Listing FindProcess(const char *pattern);

// A process by its id and its start time (clock ticks after boot): an id
// that is reused belongs to a process of another start time.
struct ProcessIdentity {
    long pid = 0;
    unsigned long long startTime = 0;
};

// The identity of a process that exists; false when it cannot be read.
bool Identify(long pid, ProcessIdentity &identity);

// Makes identity the process kept for pattern, as a match would (for tests,
// which cannot wait for an id to come round again).
void KeepMatch(const char *pattern, const ProcessIdentity &identity);

// How many times FindProcess has read the whole table in this process.
unsigned long TableReads();

// Calls visit with the id and the command column that "ps -x" prints in the
// C locale for every process in the table, every user's, until it returns
// true. A process that ends while it is read is left out. False when the
// table cannot be read.
bool ForEachProcess(const std::function<bool(long pid, const std::string &command)> &visit);

// The effective user of a process; false when it cannot be read (it ended).
bool EffectiveUser(long pid, uid_t &user);

}  // namespace corvex::store

#endif
