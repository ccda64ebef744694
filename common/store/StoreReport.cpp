/*
 * Writes one line to standard error per reported reason; load failures first pass a per-thread
 * chain of request scopes that drops repeats, refused rewrites do not.
 */
#include "StoreReport.h"

#include "io/FdWrite.h"
#include "base/StorePaths.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace corvex::store {
namespace {

// Null outside a request: every load failure is then written.
thread_local LoadFailures *t_request = nullptr;

// Standard error may be a pipe whose reader has gone (FdWrite.h).
void WriteLine(const std::string &line)
{
    WriteAllWithoutSigpipe(STDERR_FILENO, line.data(), line.size());
}

const char kPrefix[] = "Corvex_ConcreteJobProvider: job store " CONCRETE_JOB_STORE;

}  // namespace

// Scopes link into a stack through outer_, so they must end in reverse order, on the thread that
// opened them.
LoadFailures::LoadFailures() : outer_(t_request) { t_request = this; }

LoadFailures::~LoadFailures() { t_request = outer_; }

void ReportLoadFailure(const std::string &why)
{
    LoadFailures *request = t_request;
    if (request != nullptr && request->seen_)
        return;
    // Outer scopes stay unmarked, so a load failure after this one ends can be written again.
    if (request != nullptr)
        request->seen_ = true;
    WriteLine(std::string(kPrefix) + " cannot be loaded: " + why + "\n");
}

void ReportRewriteRefused(const std::string &why)
{
    WriteLine(std::string(kPrefix) + " not rewritten: " + why + "\n");
}

}  // namespace corvex::store
