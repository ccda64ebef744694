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

// Rolls back a rewrite that did not finish (its journal), then loads the
// store; a missing store is an empty one. Null when the store or its journal
// cannot be loaded or is not a regular file (a symlink, FIFO, device or
// folder planted at the path): the operation then fails and writes nothing.
Dictionary LoadStore();

// A rewrite's journal (whole or partial) is there: LoadStore would first
// roll it back, which a reader that never writes must not do.
bool JournalPending();

// Writes the dictionary as the store, in place, so the store keeps its inode,
// owner and mode. False on any failure; the store then holds its old content.
bool WriteStore(const dictionary *d);

}  // namespace corvex::store

#endif
