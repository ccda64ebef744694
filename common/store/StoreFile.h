// Loading and rewriting the store file. Callers hold the store lock.
#ifndef CORVEX_STORE_FILE_H
#define CORVEX_STORE_FILE_H

#include <memory>
#include <string>

#include "io/UniqueFd.h"

typedef struct _dictionary_ dictionary;

namespace corvex::store {

struct DictionaryFree {
    void operator()(dictionary *d) const;
};
using Dictionary = std::unique_ptr<dictionary, DictionaryFree>;

enum class StoreRead {
    Text,     // the store's bytes were read
    Missing,  // there is no store: an empty one
    Failed,   // it cannot be read, or is not a regular file (reported)
};

// Settles what a rewrite that died left (its journal; `journalFound` tells
// whether there was one), then reads the store's bytes. A symlink, FIFO,
// device or folder planted at the path fails: the operation then writes
// nothing, and the reason goes to standard error (StoreReport.h).
// `fd` stays open on the store that was read.
StoreRead ReadStoreText(std::string &text, UniqueFd &fd, bool &journalFound);

// The dictionary of the store just read (`text`, from `fd`); null, with the
// reason on standard error, when iniparser would not load it.
Dictionary ParseStoreText(const std::string &text, int fd);

// Reads and parses the store (ReadStoreText, then ParseStoreText), outside
// the kept parse: for a reader that keeps a view of its own. A missing store
// is an empty one; null when it cannot be read or loaded (reported).
Dictionary LoadStore();

// A rewrite's journal is there: LoadStore would first settle it, which a
// reader that never writes must not do. What others planted at its path does
// not count (LoadStore moves it aside or leaves it).
bool JournalPending();

// Writes the dictionary as the store, in place under a journal, so the store
// keeps its inode, owner and mode. False on any failure; the store then
// holds its old content. On success `written` holds the store's bytes and
// `reloaded` their parse (the one that verified them).
bool WriteStore(const dictionary *d, std::string &written, Dictionary &reloaded);

}  // namespace corvex::store

#endif
