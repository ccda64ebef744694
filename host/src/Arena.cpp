#include "Arena.h"

#include <cstdlib>

namespace cmpihost::detail {
namespace {
thread_local Arena::Scope *tlsTop = nullptr;
}

Arena::~Arena()
{
    releaseGlobal();
}

void Arena::adopt(std::unique_ptr<Object> object)
{
    for (Scope *s = tlsTop; s != nullptr; s = s->outer) {
        if (s->arena == this) {
            s->objects.push_back(std::move(object));
            return;
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    global_.push_back(std::move(object));
}

std::size_t Arena::globalCount() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return global_.size();
}

void Arena::releaseGlobal()
{
    std::vector<std::unique_ptr<Object>> doomed;
    {
        std::lock_guard<std::mutex> lock(mu_);
        doomed.swap(global_);
    }
    // Newest first: later objects may share data with earlier ones.
    while (!doomed.empty())
        doomed.pop_back();
}

void Arena::open(Scope &scope)
{
    scope.arena = this;
    scope.outer = tlsTop;
    tlsTop = &scope;
}

void Arena::close(Scope &scope)
{
    // Scopes are RAII objects of one thread: anything else is a misuse that
    // would leave dangling scope pointers behind.
    if (tlsTop != &scope)
        std::abort();
    tlsTop = scope.outer;
    while (!scope.objects.empty())
        scope.objects.pop_back();
}

}  // namespace cmpihost::detail
