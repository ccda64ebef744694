/*
 * Keeps objects in two places: a mutex-guarded Host-wide list, and scopes that link through outer
 * into one stack per thread. adopt gives an object to this arena's innermost scope, or to the list
 * when there is no such scope or a Detached is alive; open and close must nest on one thread.
 * Clones stay in the list while a request holds bare pointers to them, which retireClone removes
 * and close reports if any remain.
 */
#include "Arena.h"

#include <cstdlib>
#include <iterator>

#include "HostCore.h"

namespace cmpihost::detail {
namespace {
// One stack serves all arenas on the thread, so searches compare s->arena and skip scopes of other
// arenas.
thread_local Arena::Scope *tlsTop = nullptr;
// A count rather than a flag, so Detached objects can nest.
thread_local int tlsDetached = 0;

// Takes the object out of the list; null when the list does not hold it.
std::unique_ptr<Object> Take(std::vector<std::unique_ptr<Object>> &list, const Object *object)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->get() == object) {
            std::unique_ptr<Object> taken = std::move(*it);
            // base() of a reverse iterator lies one place further on: for index 1 of 3, it.base()
            // is index 2 and next(it).base() is index 1, the emptied slot.
            list.erase(std::next(it).base());
            return taken;
        }
    }
    return nullptr;
}

void Destroy(std::unique_ptr<Object> object)
{
    // The handle is cleared while the object is still whole, before its destructor runs.
    if (object && object->clearHandle != nullptr)
        object->clearHandle(object.get());
    object.reset();
}
}  // namespace

Arena::Detached::Detached() { ++tlsDetached; }
Arena::Detached::~Detached() { --tlsDetached; }

bool Arena::free(const Object *object)
{
    for (Scope *s = tlsTop; s != nullptr; s = s->outer) {
        if (s->arena != this)
            continue;
        if (std::unique_ptr<Object> taken = Take(s->objects, object)) {
            Destroy(std::move(taken));
            return true;
        }
    }
    // Only the search holds mu_, which is not recursive; destruction runs after the lock is
    // dropped.
    std::unique_ptr<Object> taken;
    {
        std::lock_guard<std::mutex> lock(mu_);
        taken = Take(global_, object);
    }
    if (!taken)
        return false;
    Destroy(std::move(taken));
    return true;
}

Object::Object(HostCore *c) : core(c)
{
    if (core != nullptr)
        core->countObject(+1);
}

Object::~Object()
{
    if (core != nullptr)
        core->countObject(-1);
}

Arena::~Arena()
{
    releaseGlobal();
}

void Arena::adopt(std::unique_ptr<Object> object)
{
    for (Scope *s = tlsDetached > 0 ? nullptr : tlsTop; s != nullptr; s = s->outer) {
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
    while (!doomed.empty()) {
        Destroy(std::move(doomed.back()));
        doomed.pop_back();
    }
}

Arena::Scope *Arena::request() const
{
    for (Scope *s = tlsTop; s != nullptr; s = s->outer)
        if (s->arena == this && s->request)
            return s;
    return nullptr;
}

void Arena::noteClone(Object *clone)
{
    clone->clone = true;
    if (Scope *r = request())
        r->clones.push_back(clone);
}

bool Arena::freeClone(const Object *clone)
{
    std::unique_ptr<Object> taken;
    {
        std::lock_guard<std::mutex> lock(mu_);
        taken = Take(global_, clone);
    }
    if (!taken)
        return false;
    Destroy(std::move(taken));
    return true;
}

void Arena::retireClone(Object *clone)
{
    Scope *r = request();
    if (r == nullptr) {
        freeClone(clone);
        return;
    }
    clone->released = true;
    for (auto it = r->clones.rbegin(); it != r->clones.rend(); ++it) {
        if (*it == clone) {
            r->clones.erase(std::next(it).base());
            break;
        }
    }
    // Ownership moves from the list to the request, so the object outlives its release until close
    // destroys it.
    std::unique_ptr<Object> taken;
    {
        std::lock_guard<std::mutex> lock(mu_);
        taken = Take(global_, clone);
    }
    if (taken)
        r->objects.push_back(std::move(taken));
}

void Arena::open(Scope &scope)
{
    scope.arena = this;
    scope.outer = tlsTop;
    tlsTop = &scope;
}

void Arena::close(Scope &scope, void (*onUnreleased)(Object *))
{
    // Scopes are RAII objects of one thread: anything else is a misuse that
    // would leave dangling scope pointers behind.
    if (tlsTop != &scope)
        std::abort();
    // Popped first, so whatever the callbacks below make is not adopted by the scope being
    // emptied.
    tlsTop = scope.outer;
    if (onUnreleased != nullptr)
        for (Object *clone : scope.clones)
            onUnreleased(clone);
    scope.clones.clear();
    while (!scope.objects.empty()) {
        Destroy(std::move(scope.objects.back()));
        scope.objects.pop_back();
    }
}

}  // namespace cmpihost::detail
