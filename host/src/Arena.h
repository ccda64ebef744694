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
    // into the Host-wide list.
    void adopt(std::unique_ptr<Object> object);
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
