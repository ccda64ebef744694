#include "StoreReport.h"

#include "StorePaths.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace corvex::store {
namespace {

thread_local LoadFailures *t_request = nullptr;

// One write to standard error, which may be a pipe whose reader has gone:
// SIGPIPE is blocked in this thread around it and the one it raised is taken
// back, so the broker lives on. Best effort.
void WriteLine(const std::string &line)
{
    sigset_t pipe;
    sigset_t saved;
    sigset_t pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe, &saved) != 0)
        return;
    sigemptyset(&pending);
    const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const int savedErrno = errno;
    const char *data = line.data();
    std::size_t size = line.size();
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (!pendingBefore) {
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec now = {0, 0};
            while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
    }
    errno = savedErrno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

const char kPrefix[] = "Corvex_ConcreteJobProvider: job store " CONCRETE_JOB_STORE;

}  // namespace

LoadFailures::LoadFailures() : outer_(t_request) { t_request = this; }

// Scopes must end on their own thread, in reverse order, or t_request would point to a dead one.
LoadFailures::~LoadFailures() { t_request = outer_; }

void ReportLoadFailure(const std::string &why)
{
    LoadFailures *request = t_request;
    if (request != nullptr && request->seen_)
        return;
    if (request != nullptr)
        request->seen_ = true;
    WriteLine(std::string(kPrefix) + " cannot be loaded: " + why + "\n");
}

void ReportRewriteRefused(const std::string &why)
{
    WriteLine(std::string(kPrefix) + " not rewritten: " + why + "\n");
}

}  // namespace corvex::store
