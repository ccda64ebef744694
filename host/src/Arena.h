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
    std::size_t globalCount() const;
    void releaseGlobal();

    void open(Scope &scope);
    void close(Scope &scope);

private:
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Object>> global_;
};

}  // namespace cmpihost::detail

#endif
