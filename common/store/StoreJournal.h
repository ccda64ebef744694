// The rollback journal of a rewrite of the store in place. Callers hold the
// store lock.
#ifndef CORVEX_STORE_JOURNAL_H
#define CORVEX_STORE_JOURNAL_H

#include <string>
#include <sys/types.h>

namespace corvex::store::journal {

// Settles what a rewrite that died left behind, before the store is loaded:
// the store ends up whole (the old text or the new one, or what others wrote
// since) and no journal stays. What stands at the journal's paths that this
// provider did not write is moved out of the way when the broker may, and
// otherwise left alone. False, with the reason, only when the store itself
// cannot be read or put back. `found` tells whether a journal of ours was
// there to settle (the store may have been put back).
bool Recover(std::string &why, bool &found);

// A journal that Recover would compare with the store stands at its path (a
// regular file of a trusted owner): a reader that never writes leaves the
// store alone until an operation has settled it.
bool Pending();

enum class Begun {
    Journaled,  // the journal is on disk: the store may be written
    Blocked,    // something the broker may not remove holds the journal's path
    Failed,     // no journal could be written (a full folder, a failed write)
};

// Writes the journal of rewriting `oldText` into `newText`: complete and on
// disk before it appears under its name.
Begun Begin(const std::string &oldText, const std::string &newText, mode_t mode);

// Removes the journal of a rewrite that finished or was undone.
bool End();

// Puts the old text back into the store over `current` (what it holds now),
// so that a process that dies on the way leaves a store that recovery still
// reads as a rewrite cut short. Flushed to disk.
bool PutBack(int fd, const std::string &current, const std::string &oldText);

}  // namespace corvex::store::journal

#endif
