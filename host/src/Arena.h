// Ownership of broker-made objects: a Host-wide list, plus per-thread
// Request scopes that collect the objects made while they are open.
#ifndef CMPIHOST_SRC_ARENA_H
#define CMPIHOST_SRC_ARENA_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Objects.h"

namespace cmpihost::detail {

class Arena {
public:
    struct Scope {
        Arena *arena = nullptr;
        std::vector<std::unique_ptr<Object>> objects;
        Scope *outer = nullptr;
        // A request a provider serves: it may release only its own clones,
        // and must have released every clone it made by the end.
        bool request = false;
        std::vector<Object *> clones;  // made in this request, not yet released
    };

    Arena() = default;
    ~Arena();
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // Takes ownership: into this thread's innermost scope of this arena, else
    // into the Host-wide list (always there while a Detached is alive).
    void adopt(std::unique_ptr<Object> object);
    // Frees the object now, when this thread's scopes or the Host-wide list
    // hold it; false otherwise (made elsewhere, or freed already).
    bool free(const Object *object);

    // While alive, objects made on this thread go to the Host-wide list:
    // clones belong to the provider until it releases them.
    class Detached {
    public:
        Detached();
        ~Detached();
        Detached(const Detached &) = delete;
        Detached &operator=(const Detached &) = delete;
    };
    // Frees a clone now (clones are always held in the Host-wide list, so no
    // scope is searched); false when that list does not hold it.
    bool freeClone(const Object *clone);
    // This thread's innermost request scope of this arena; null outside one.
    Scope *request() const;
    // A clone made now belongs to the caller: the innermost request notes it.
    void noteClone(Object *clone);
    // A released clone: no longer the caller's. Inside a request it stays
    // (marked released, so a later use is caught) until the request ends;
    // elsewhere it is freed at once.
    void retireClone(Object *clone);
    std::size_t globalCount() const;
    void releaseGlobal();

    void open(Scope &scope);
    // Frees what the scope holds; for a request, first hands each clone it
    // made and never released to onUnreleased.
    void close(Scope &scope, void (*onUnreleased)(Object *) = nullptr);

private:
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Object>> global_;
};

}  // namespace cmpihost::detail

#endif
