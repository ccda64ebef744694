// Helpers shared by the table entries: status values and the exception
// barrier every entry runs behind.
#ifndef CMPIHOST_SRC_ENTRY_H
#define CMPIHOST_SRC_ENTRY_H

#include <cmpidt.h>
#include <cmpift.h>

namespace cmpihost::detail {

inline CMPIStatus Status(CMPIrc rc) { return CMPIStatus{rc, nullptr}; }

inline void SetRc(CMPIStatus *rc, CMPIrc code)
{
    if (rc != nullptr) {
        rc->rc = code;
        rc->msg = nullptr;
    }
}

// Runs an entry body; an escaping exception becomes CMPI_RC_ERR_FAILED.
template <class F>
CMPIStatus GuardStatus(F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        return Status(CMPI_RC_ERR_FAILED);
    }
}

template <class R, class F>
R Guard(CMPIStatus *rc, R fallback, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        SetRc(rc, CMPI_RC_ERR_FAILED);
        return fallback;
    }
}

}  // namespace cmpihost::detail

#endif
