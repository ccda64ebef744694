// Routing of operations and up-calls to the provider registered for a class.
#ifndef CMPIHOST_SRC_DISPATCH_H
#define CMPIHOST_SRC_DISPATCH_H

#include <memory>
#include <string>

#include "HostCore.h"

namespace cmpihost::detail {

enum class MiKind { Instance, Method };

struct Route {
    std::shared_ptr<LoadedProvider> provider;
    CMPIrc rc = CMPI_RC_OK;  // not OK: why there is no provider
    std::string why;
};

// The provider for the path's class that has the MI kind.
Route RouteFor(HostCore &core, const CMPIObjectPath *path, MiKind kind);

// Keeps up-calls that re-enter the host from recursing without bound.
class UpcallDepth {
public:
    UpcallDepth();
    ~UpcallDepth();
    UpcallDepth(const UpcallDepth &) = delete;
    UpcallDepth &operator=(const UpcallDepth &) = delete;
    bool tooDeep() const;

    // The nesting on this thread, and carrying it over to a thread that runs
    // an up-call on the caller's behalf.
    static int current();
    static void inherit(int depth);
};

}  // namespace cmpihost::detail

#endif
