// The provider's own text on standard output (fixed prints, trace lines).
// While an OutputBatch is open on a thread, that thread's text is gathered
// and written with one call when the outermost batch ends, in the order it
// was printed. Header only: every user of ProviderTrace.h shares it.
#ifndef CORVEX_PROVIDER_OUTPUT_H
#define CORVEX_PROVIDER_OUTPUT_H

#include "FdWrite.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace corvex::output {

// Writes to standard output now. A regular file or a character device cannot
// raise SIGPIPE, so it gets a plain write; anything else (a pipe, a socket)
// the SIGPIPE-safe one. Best effort; errno is kept.
inline void WriteStdout(const char *text, std::size_t size)
{
    std::fflush(stdout);  // what others left in the buffer goes first
    const int fd = fileno(stdout);
    const int savedErrno = errno;
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        (void)WriteAll(fd, text, size);
        errno = savedErrno;
        return;
    }
    errno = savedErrno;
    WriteAllWithoutSigpipe(fd, text, size);
}

struct Gathered {
    int depth = 0;
    std::string text;
};
inline thread_local Gathered tlsGathered;

inline void Print(const char *text, std::size_t size)
{
    Gathered &g = tlsGathered;
    if (g.depth > 0) {
        try {
            g.text.append(text, size);
            return;
        } catch (...) {
            // Out of memory: what was gathered goes first, then this text.
            WriteStdout(g.text.data(), g.text.size());
            g.text.clear();
        }
    }
    WriteStdout(text, size);
}

// One request's text in one write. Batches nest; only the outermost writes.
class OutputBatch {
public:
    OutputBatch() { ++tlsGathered.depth; }
    ~OutputBatch()
    {
        Gathered &g = tlsGathered;
        if (--g.depth > 0 || g.text.empty())
            return;
        std::string out;
        out.swap(g.text);
        WriteStdout(out.data(), out.size());
    }
    OutputBatch(const OutputBatch &) = delete;
    OutputBatch &operator=(const OutputBatch &) = delete;
};

}  // namespace corvex::output

#endif
