// Loading provider libraries by factory name, and unloading them.
#ifndef CMPIHOST_SRC_PROVIDERLOADER_H
#define CMPIHOST_SRC_PROVIDERLOADER_H

#include <string>
#include <vector>

#include "HostCore.h"

namespace cmpihost::detail {

LoadResult LoadProvider(HostCore &core, const std::string &library, const std::string &name,
                        const std::vector<std::string> &classes);

// Cleanup (terminating) of every MI, then dlclose.
void UnloadProviders(HostCore &core);

}  // namespace cmpihost::detail

#endif
