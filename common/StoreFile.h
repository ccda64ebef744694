// Loading and rewriting the store file. Callers hold the store lock.
#ifndef CORVEX_STORE_FILE_H
#define CORVEX_STORE_FILE_H

#include <memory>

typedef struct _dictionary_ dictionary;

namespace corvex::store {

struct DictionaryFree {
    void operator()(dictionary *d) const;
};
using Dictionary = std::unique_ptr<dictionary, DictionaryFree>;

// Settles what a rewrite that died left (its journal), then loads the store;
// a missing store is an empty one. Null when the store cannot be loaded or is
// not a regular file (a symlink, FIFO, device or folder planted at the path):
// the operation then fails and writes nothing, and the reason goes to
// standard error (StoreReport.h).
Dictionary LoadStore();

// A rewrite's journal is there: LoadStore would first settle it, which a
// reader that never writes must not do. What others planted at its path does
// not count (LoadStore moves it aside or leaves it).
bool JournalPending();

// Writes the dictionary as the store, in place under a journal, so the store
// keeps its inode, owner and mode. False on any failure; the store then
// holds its old content.
bool WriteStore(const dictionary *d);

}  // namespace corvex::store

#endif
