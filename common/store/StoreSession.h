// One operation's store: loaded at most once and written back at most once,
// only when it was changed. Between operations the last store's bytes are
// kept with their parse; an operation reads the file and parses it again only
// when its bytes differ from the kept ones. Callers hold the store lock.
#ifndef CORVEX_STORE_SESSION_H
#define CORVEX_STORE_SESSION_H

#include "StoreFile.h"
#include "StoreIndex.h"

#include <memory>
#include <string>

namespace corvex::store {

class StoreSession {
public:
    StoreSession() = default;
    // Keeps the parse known to be the file's: the loaded one when nothing
    // was changed, the written text's after a write; otherwise nothing.
    ~StoreSession();
    StoreSession(const StoreSession &) = delete;
    StoreSession &operator=(const StoreSession &) = delete;

    // False when the store cannot be loaded (the reason is on standard error).
    bool Load();
    // The loaded store, indexed (Load first).
    Store &store() { return *store_; }
    // Writes the store back when it was changed, or creates it when it was
    // missing (empty, as it read), once: false when that failed (the store
    // then holds its old content). The store stays readable here until the
    // session ends.
    bool Finish();

private:
    std::string bytes_;
    Dictionary d_;
    std::unique_ptr<Store> store_;
    bool keepable_ = false;
    bool failed_ = false;
    bool missing_ = false;
    std::string writtenBytes_;
    Dictionary written_;
};

// The largest store whose parse is kept (its parse takes about seven times
// the file's size); a larger one is parsed on every operation.
constexpr std::size_t kKeptStoreLimit = 2u << 20;

}  // namespace corvex::store

#endif
