// Trace facility. Every source file that includes this header gets its own
// static provider_trace, as each translation unit traces under its own path.
// Define PROVIDER_TRACE_FILE (the file's path, e.g. "common/ConcreteJob.cpp")
// before including it.
#ifndef CORVEX_PROVIDER_TRACE_H
#define CORVEX_PROVIDER_TRACE_H

#include "io/ProviderOutput.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <unistd.h>

#ifndef PROVIDER_TRACE_FILE
#error "define PROVIDER_TRACE_FILE before including ProviderTrace.h"
#endif

// Writes text to standard output, which may be a pipe whose reader has gone
// (ProviderOutput.h), or gathers it for the open output batch. Output is best
// effort: a broken or full standard output loses the text.
__attribute__((unused)) static void provider_print(const char *text, std::size_t size)
{
    corvex::output::Print(text, size);
}

__attribute__((unused)) static void provider_print(const char *text)
{
    if (text != nullptr)
        provider_print(text, std::strlen(text));
}

// True when DEBUG_PROVIDER is exactly "YES". Read at every call, not kept:
// the variable may change while the broker runs.
__attribute__((unused)) static bool provider_trace_on()
{
    const char *flag = std::getenv("DEBUG_PROVIDER");
    return flag != nullptr && std::strcmp(flag, "YES") == 0;
}

// Writes only when tracing is on. The line is composed first and written
// with one call, so lines from concurrent broker threads do not interleave.
__attribute__((format(printf, 2, 3), unused)) static void provider_trace(int indent,
                                                                          const char *fmt, ...)
{
    if (!provider_trace_on() || fmt == nullptr)
        return;
    std::string line;
    va_list ap;
    va_start(ap, fmt);
    bool ok = true;
    try {
        line.assign(indent > 0 ? static_cast<std::size_t>(indent) : 0U, '\t');
        va_list copy;
        va_copy(copy, ap);
        const int n = std::vsnprintf(nullptr, 0, fmt, copy);
        va_end(copy);
        if (n > 0) {
            const std::size_t head = line.size();
            line.resize(head + static_cast<std::size_t>(n) + 1);
            std::vsnprintf(&line[head], static_cast<std::size_t>(n) + 1, fmt, ap);
            line.resize(head + static_cast<std::size_t>(n));
        }
    } catch (...) {
        ok = false;  // out of memory: the trace line is lost, the operation goes on
    }
    va_end(ap);
    if (!ok)
        return;
    provider_print(line.data(), line.size());
}

// Tracing off costs one look at the environment: the arguments of a trace
// call (a getpid, a formatted text) are evaluated only when it is on. The
// name inside the expansion is the function above, not this macro again.
#define provider_trace(...) (provider_trace_on() ? provider_trace(__VA_ARGS__) : static_cast<void>(0))

#define PROVIDER_TRACE_ENTER(name)                                                             \
    provider_trace(0, "%s(%d) [pid: %d] - Entering %s\n", PROVIDER_TRACE_FILE, __LINE__,     \
                   static_cast<int>(getpid()), (name))
#define PROVIDER_TRACE_LEAVE(name)                                                             \
    provider_trace(0, "%s(%d) [pid: %d] - Leaving  %s\n", PROVIDER_TRACE_FILE, __LINE__,     \
                   static_cast<int>(getpid()), (name))

#endif
