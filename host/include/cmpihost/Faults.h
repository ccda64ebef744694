// Failure injection and the call log of a Host's broker.
#ifndef CMPIHOST_FAULTS_H
#define CMPIHOST_FAULTS_H

#include <string>

namespace cmpihost {

// Fails the n-th matching call counted from when the faults were set
// (onCall(n), n >= 1), or every matching call (always()). Default: never.
struct FaultRule {
    bool enabled = false;
    unsigned nth = 0;  // 0 with enabled: every call

    static FaultRule always() { return {true, 0}; }
    static FaultRule onCall(unsigned n) { return {true, n == 0 ? 1 : n}; }
    static FaultRule never() { return {}; }
};

// How a failing object factory fails: a NULL result (rc CMPI_RC_ERR_FAILED),
// or an object whose hdl is NULL (rc OK) that refuses every call.
enum class ObjectFault { ReturnNull, NullHandle };

struct Faults {
    FaultRule newObjectPath;
    ObjectFault newObjectPathMode = ObjectFault::ReturnNull;
    FaultRule newInstance;
    ObjectFault newInstanceMode = ObjectFault::ReturnNull;
    FaultRule newString;  // NULL result
    FaultRule newArgs;
    FaultRule newArray;
    FaultRule newDateTimeFromChars;
    FaultRule newDateTimeFromBinary;
    FaultRule addKey;  // rc CMPI_RC_ERR_FAILED, key not added
    // rc CMPI_RC_ERR_FAILED, property not set. With a name, only calls for
    // that property (case-insensitive) count and fail.
    FaultRule setProperty;
    std::string setPropertyName;
    FaultRule getInstance;  // up-call answers NULL, rc CMPI_RC_ERR_NOT_FOUND
    FaultRule cloneInstance;  // an instance's clone(): NULL, rc CMPI_RC_ERR_FAILED
    FaultRule prepareAttachThread;  // NULL context: no thread of the provider's own
};

// One broker call: the table entry and its key arguments, e.g.
// {"setProperty", "JobState"}; `faulted` when an injected fault answered it.
struct Call {
    std::string entry;
    std::string detail;
    bool faulted = false;

    // "setProperty JobState" (just the entry when there is no detail).
    std::string text() const { return detail.empty() ? entry : entry + " " + detail; }
};

// A provider's breach of object ownership, as a strict host reports it: a
// clone still held when the request that made it ended, a call on a clone it
// had released, or a release (or free) of an object the broker owns (made by
// the broker during the request, or handed to it) while serving a request.
enum class MisuseKind { UnreleasedClone, UseAfterRelease, ReleaseOfBrokerObject };

struct Misuse {
    MisuseKind kind = MisuseKind::UnreleasedClone;
    std::string object;  // the object's type, e.g. "Instance"

    // "unreleased clone: Instance"
    std::string text() const
    {
        const char *what = kind == MisuseKind::UnreleasedClone   ? "unreleased clone"
                           : kind == MisuseKind::UseAfterRelease ? "use after release"
                                                                 : "release of a broker-owned object";
        return std::string(what) + ": " + object;
    }
};

}  // namespace cmpihost

#endif
