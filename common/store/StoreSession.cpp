// The kept parse is one slot: the bytes, the dictionary iniparser made of them
// and its index, and the process generation that made them. An operation takes them out
// of the slot (so no two threads ever share a dictionary) and puts back what
// is known to be the file's parse: the same dictionary when nothing was
// changed, or, after a write, the parse that verified the written text.
// Anything else empties the slot. Only bytes are trusted, never a time stamp,
// size or inode: another component may rewrite the store within one second
// and to the same size.
//
// CORVEX_KEPT_PARSE=off in the environment turns the kept parse off (read
// once per process), so tests can compare the two.
#include "StoreSession.h"

#include <cstdlib>
#include <cstring>
#include <iniparser.h>
#include <atomic>
#include <mutex>
#include <pthread.h>

namespace corvex::store {
namespace {

struct Kept {
    unsigned long generation = 0;  // 0: nothing kept
    std::string bytes;
    Dictionary d;
    std::unique_ptr<Store> store;  // null: to be indexed at its next use
};

// Counts the forks of this process: a forked child is a new generation, so it
// never uses its parent's copy (and the check costs no system call).
std::atomic<unsigned long> g_generation{1};
[[maybe_unused]] const int g_forkWatch = pthread_atfork(nullptr, nullptr, [] {
    g_generation.fetch_add(1, std::memory_order_relaxed);
});

std::mutex g_mutex;
Kept g_kept;                    // guarded by g_mutex
unsigned long g_switchSeen = 0;  // guarded by g_mutex
bool g_enabled = true;          // guarded by g_mutex

// Read again in a forked child, which may have been started to test it.
bool EnabledLocked(unsigned long generation)
{
    if (g_switchSeen != generation) {
        const char *value = std::getenv("CORVEX_KEPT_PARSE");
        g_enabled = value == nullptr || std::strcmp(value, "off") != 0;
        g_switchSeen = generation;
    }
    return g_enabled;
}

void DropLocked()
{
    g_kept.store.reset();
    g_kept.d.reset();
    std::string().swap(g_kept.bytes);
    g_kept.generation = 0;
}

void Drop()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    DropLocked();
}

// The kept parse of exactly these bytes, taken out of the slot; false when
// there is none (a parent's copy is never used).
bool Take(const std::string &bytes, Dictionary &d, std::unique_ptr<Store> &store, bool &enabled)
{
    const unsigned long generation = g_generation.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_mutex);
    enabled = EnabledLocked(generation);
    if (!enabled || !g_kept.d || g_kept.generation != generation || g_kept.bytes != bytes) {
        DropLocked();
        return false;
    }
    d = std::move(g_kept.d);
    store = std::move(g_kept.store);
    DropLocked();
    return true;
}

void Keep(std::string &bytes, Dictionary &d, std::unique_ptr<Store> &store)
{
    const unsigned long generation = g_generation.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_mutex);
    DropLocked();
    if (!EnabledLocked(generation) || bytes.size() > kKeptStoreLimit)
        return;
    g_kept.generation = generation;
    g_kept.bytes.swap(bytes);
    g_kept.d = std::move(d);
    g_kept.store = std::move(store);
}

}  // namespace

// What is kept is decided only here: until then the operation still reads
// its store.
StoreSession::~StoreSession()
{
    try {
        if (written_) {
            std::unique_ptr<Store> none;
            Keep(writtenBytes_, written_, none);
        } else if (d_ && !failed_ && keepable_ && !store_->Changed()) {
            Keep(bytes_, d_, store_);
        } else if (d_) {
            Drop();
        }
    } catch (...) {
    }
}

bool StoreSession::Load()
{
    std::string text;
    UniqueFd fd;
    bool journalFound = false;
    const StoreRead read = ReadStoreText(text, fd, journalFound);
    if (read == StoreRead::Failed) {
        Drop();
        return false;
    }
    if (read == StoreRead::Missing) {
        // Nothing worth keeping: an empty dictionary costs nothing to make.
        Drop();
        missing_ = true;
        d_.reset(dictionary_new(0));
        if (!d_)
            return false;
    } else {
        bool enabled = true;
        if (journalFound)
            Drop();
        if (journalFound || !Take(text, d_, store_, enabled)) {
            d_ = ParseStoreText(text, fd.get());
            if (!d_)
                return false;
        }
        keepable_ = enabled;
        bytes_.swap(text);
    }
    if (!store_) {
        store_ = std::make_unique<Store>(d_.get());
        store_->BuildIndex();
    }
    return true;
}

// A missing store is written too: other components load the store with
// plain iniparser, which gives them no dictionary without a file.
bool StoreSession::Finish()
{
    if (!store_->Changed() && !missing_)
        return true;
    missing_ = false;
    Drop();
    if (WriteStore(d_.get(), writtenBytes_, written_))
        return true;
    failed_ = true;
    return false;
}

}  // namespace corvex::store
