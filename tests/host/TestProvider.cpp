// A tiny provider for the host's tests, class Test_Job, provider name
// HostTest. Two jobs, "a" and "b"; method Probe up-calls getInstance on its
// target, ProbeThread does too and returns 1 when that ran on another
// thread, Fail refuses, Keep and UseKept keep a string across requests, Own
// does with its objects what its argument Do names (Ownership below), any
// other method echoes its input arguments. Every operation
// prints a line of noise to standard output, as real providers do.
#include <cmpidt.h>
#include <cmpift.h>
#include <cmpimacs.h>

#include <cstdio>
#include <cstring>

namespace {

// Serves the fixed table kJobs as CMPI instances and answers method calls that exercise a broker.
// The factories made by the stub macros at the end store the broker in this variable, which must
// be set before any operation runs. An instance request finds its job by the Id key or walks the
// table, builds a path and then an instance, hands the result over and signals the end. Methods
// can call back through the same broker, so one invokeMethod may bring a nested getInstance. The
// kept string and the cleanup count outlive a request, and a call counter exists once for each
// thread.
const CMPIBroker *broker = nullptr;
// getInstance calls answered on this thread.
thread_local unsigned getInstanceCalls = 0;
// Kept by method Keep past its request, read by method UseKept: the misuse a
// strict broker must expose.
CMPIString *kept = nullptr;

void Noise(const char *op)
{
    std::printf("HostTest noise: %s {not json\n", op);
    // Without the flush a piped standard output would hold the line in its buffer, and it could
    // come out after later output.
    std::fflush(stdout);
}

struct Job {
    const char *id;
    CMPIUint16 count;
    CMPIBoolean flag;
};
const Job kJobs[] = {{"a", 4, 1}, {"b", 7, 0}};

CMPIObjectPath *MakePath(const CMPIObjectPath *ref, const Job &job, CMPIStatus *st)
{
    CMPIString *ns = CMGetNameSpace(ref, st);
    // The path takes the namespace of the request's own reference, or an empty one when the
    // reference gives none.
    CMPIObjectPath *op = CMNewObjectPath(broker, ns ? CMGetCharPtr(ns) : "", "Test_Job", st);
    if (CMIsNullObject(op))
        return nullptr;
    // CMPI_chars takes the character pointer itself; the other types used below take the address
    // of the value.
    CMAddKey(op, "Id", job.id, CMPI_chars);
    return op;
}

CMPIInstance *MakeInstance(const CMPIObjectPath *ref, const Job &job, CMPIStatus *st)
{
    CMPIObjectPath *op = MakePath(ref, job, st);
    if (op == nullptr)
        return nullptr;
    CMPIInstance *inst = CMNewInstance(broker, op, st);
    if (CMIsNullObject(inst))
        return nullptr;
    CMSetProperty(inst, "Id", job.id, CMPI_chars);
    CMSetProperty(inst, "Count", &job.count, CMPI_uint16);
    CMSetProperty(inst, "Flag", &job.flag, CMPI_boolean);
    // Holds a quote, a backslash, a newline and a tab, characters that a JSON writer has to
    // escape.
    CMPIString *note = CMNewString(broker, "say \"hi\"\\\n\ttab", nullptr);
    CMSetProperty(inst, "Note", &note, CMPI_string);
    // The 1 makes this an interval, counted in microseconds: 93,784.5 seconds, or 1 day, 2 hours,
    // 3 minutes and 4.5 seconds.
    CMPIDateTime *age = CMNewDateTimeFromBinary(broker, 93784500000ULL, 1, nullptr);
    CMSetProperty(inst, "Age", &age, CMPI_dateTime);
    CMPIArray *codes = CMNewArray(broker, 2, CMPI_uint16, nullptr);
    for (CMPICount i = 0; i < 2; ++i) {
        // Job a gets 4 and 5, job b 7 and 8. The sum is wider than 16 bits, and the array reads
        // the element through a pointer as a CMPIUint16, hence the cast.
        const CMPIUint16 code = static_cast<CMPIUint16>(job.count + i);
        CMSetArrayElementAt(codes, i, &code, CMPI_uint16);
    }
    CMSetProperty(inst, "Codes", &codes, CMPI_uint16A);
    return inst;
}

// Returns a pointer into kJobs, which the caller must not free, or null when the Id key is absent,
// is no string or matches no job exactly, case included.
const Job *FindJob(const CMPIObjectPath *op)
{
    CMPIData key = CMGetKey(op, "Id", nullptr);
    if (key.type != CMPI_string || key.value.string == nullptr)
        return nullptr;
    for (const Job &j : kJobs)
        if (std::strcmp(CMGetCharPtr(key.value.string), j.id) == 0)
            return &j;
    return nullptr;
}

}  // namespace

// C linkage and export let a host look the counter up by its plain name in the loaded library.
// Both cleanup functions add to it, so cleaning up the instance MI and the method MI once each
// gives 2.
extern "C" CMPI_EXPORT int HostTestCleanupCount;
int HostTestCleanupCount = 0;

static CMPIStatus HostTestCleanup(CMPIInstanceMI *, const CMPIContext *, CMPIBoolean)
{
    ++HostTestCleanupCount;
    CMReturn(CMPI_RC_OK);
}

static CMPIStatus HostTestEnumInstanceNames(CMPIInstanceMI *, const CMPIContext *,
                                            const CMPIResult *rslt, const CMPIObjectPath *ref)
{
    Noise("enumerateInstanceNames");
    CMPIStatus st = {CMPI_RC_OK, nullptr};
    for (const Job &j : kJobs) {
        CMPIObjectPath *op = MakePath(ref, j, &st);
        // A failure partway ends the call with an error although earlier paths have been handed
        // over already.
        if (op == nullptr)
            CMReturnWithChars(broker, CMPI_RC_ERR_FAILED, "path failed");
        CMReturnObjectPath(rslt, op);
    }
    CMReturnDone(rslt);
    return st;
}

static CMPIStatus HostTestEnumInstances(CMPIInstanceMI *, const CMPIContext *,
                                        const CMPIResult *rslt, const CMPIObjectPath *ref,
                                        const char **)
{
    Noise("enumerateInstances");
    CMPIStatus st = {CMPI_RC_OK, nullptr};
    for (const Job &j : kJobs) {
        CMPIInstance *inst = MakeInstance(ref, j, &st);
        if (inst == nullptr)
            CMReturnWithChars(broker, CMPI_RC_ERR_FAILED, "instance failed");
        CMReturnInstance(rslt, inst);
    }
    CMReturnDone(rslt);
    return st;
}

static CMPIStatus HostTestGetInstance(CMPIInstanceMI *, const CMPIContext *,
                                      const CMPIResult *rslt, const CMPIObjectPath *op,
                                      const char **)
{
    Noise("getInstance");
    // Counted before the lookup, so a request for an unknown job counts as well.
    ++getInstanceCalls;
    CMPIStatus st = {CMPI_RC_OK, nullptr};
    const Job *job = FindJob(op);
    if (job == nullptr)
        CMReturnWithChars(broker, CMPI_RC_ERR_NOT_FOUND, "No such job");
    CMPIInstance *inst = MakeInstance(op, *job, &st);
    if (inst == nullptr)
        CMReturnWithChars(broker, CMPI_RC_ERR_FAILED, "instance failed");
    CMReturnInstance(rslt, inst);
    CMReturnDone(rslt);
    return st;
}

// The stub macro puts a function for each instance operation into its table by name, so the
// refused operations need a body too.
static CMPIStatus HostTestCreateInstance(CMPIInstanceMI *, const CMPIContext *,
                                         const CMPIResult *, const CMPIObjectPath *,
                                         const CMPIInstance *)
{
    CMReturnWithChars(broker, CMPI_RC_ERR_NOT_SUPPORTED, "CIM_ERR_NOT_SUPPORTED");
}

static CMPIStatus HostTestModifyInstance(CMPIInstanceMI *, const CMPIContext *,
                                         const CMPIResult *, const CMPIObjectPath *,
                                         const CMPIInstance *, const char **)
{
    CMReturnWithChars(broker, CMPI_RC_ERR_NOT_SUPPORTED, "CIM_ERR_NOT_SUPPORTED");
}

static CMPIStatus HostTestDeleteInstance(CMPIInstanceMI *, const CMPIContext *,
                                         const CMPIResult *, const CMPIObjectPath *)
{
    CMReturnWithChars(broker, CMPI_RC_ERR_NOT_SUPPORTED, "CIM_ERR_NOT_SUPPORTED");
}

static CMPIStatus HostTestExecQuery(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                                    const CMPIObjectPath *, const char *, const char *)
{
    CMReturnWithChars(broker, CMPI_RC_ERR_NOT_SUPPORTED, "CIM_ERR_NOT_SUPPORTED");
}

// Method Own: what a provider may and may not do with the objects it is
// given, makes or clones. Returns 0, or 1 for an unknown Do.
static CMPIUint32 Ownership(const char *what, const CMPIObjectPath *op)
{
    // Made by the broker for this request, so only release-made and free-made give it back by
    // hand.
    CMPIInstance *made = CMNewInstance(broker, op, nullptr);
    auto is = [&](const char *name) { return std::strcmp(what, name) == 0; };
    if (is("clone-release") || is("clone-keep") || is("release-twice") || is("use-released")) {
        // A clone belongs to the provider, which has to release it; clone-keep returns without
        // doing so.
        CMPIInstance *clone = CMClone(made, nullptr);
        CMSetProperty(clone, "Id", "c", CMPI_chars);
        if (is("clone-keep"))
            return 0;
        // This release is common to the three remaining cases. After it, release-twice repeats it
        // and use-released reads a property of the released clone.
        CMRelease(clone);
        if (is("release-twice"))
            CMRelease(clone);
        if (is("use-released"))
            CMGetProperty(clone, "Id", nullptr);
        return 0;
    }
    if (is("path-clone-keep")) {
        // The returned copy is dropped at once, so nothing can release it afterwards.
        CMClone(op, nullptr);
        return 0;
    }
    if (is("release-made")) {
        CMRelease(made);
        return 0;
    }
    if (is("free-made")) {
        // Goes through the broker's memory functions instead of the instance's own release.
        broker->mft->freeInstance(broker, made);
        return 0;
    }
    if (is("release-given")) {
        // The path is the caller's and comes as const; the cast is needed because release takes a
        // non-const object.
        CMRelease(const_cast<CMPIObjectPath *>(op));
        return 0;
    }
    return 1;
}

static CMPIStatus HostTestMethodCleanup(CMPIMethodMI *, const CMPIContext *, CMPIBoolean)
{
    ++HostTestCleanupCount;
    CMReturn(CMPI_RC_OK);
}

static CMPIStatus HostTestInvokeMethod(CMPIMethodMI *, const CMPIContext *ctx,
                                       const CMPIResult *rslt, const CMPIObjectPath *op,
                                       const char *method, const CMPIArgs *in, CMPIArgs *out)
{
    Noise("invokeMethod");
    CMPIStatus st = {CMPI_RC_OK, nullptr};
    if (std::strcmp(method, "Probe") == 0) {
        // Asks the broker for the instance the method was called on. On failure the status of that
        // call, such as not found for an unknown Id, goes back unchanged.
        CMPIInstance *target = CBGetInstance(broker, ctx, op, nullptr, &st);
        if (target == nullptr)
            return st;
        const CMPIData count = CMGetProperty(target, "Count", nullptr);
        // Job a returns 4 and job b 7; 999 marks a Count that came back with another type.
        const CMPIUint32 ret = count.type == CMPI_uint16 ? count.value.uint16 : 999;
        CMAddArg(out, "Target", &target, CMPI_instance);
        const CMPIData user = CMGetContextEntry(ctx, CMPIPrincipal, nullptr);
        // Added only when the context holds the principal as a string; otherwise the output has no
        // User argument.
        if (user.type == CMPI_string)
            CMAddArg(out, "User", &user.value.string, CMPI_string);
        CMReturnData(rslt, &ret, CMPI_uint32);
        CMReturnDone(rslt);
        return st;
    }
    if (std::strcmp(method, "ProbeThread") == 0) {
        // If getInstance runs on this thread, the counter goes from, say, 2 to 3 and the method
        // returns 0. On another thread that thread's copy grows, this one stays at 2 and the
        // result is 1.
        const unsigned before = getInstanceCalls;
        if (CBGetInstance(broker, ctx, op, nullptr, &st) == nullptr)
            return st;
        const CMPIUint32 ret = getInstanceCalls == before ? 1 : 0;
        CMReturnData(rslt, &ret, CMPI_uint32);
        CMReturnDone(rslt);
        return st;
    }
    if (std::strcmp(method, "Keep") == 0 || std::strcmp(method, "UseKept") == 0) {
        // Of the two names only Keep begins with K. Keep returns 4, the length of the new string,
        // and UseKept returns 0 when nothing has been kept yet.
        if (method[0] == 'K')
            kept = CMNewString(broker, "kept", nullptr);
        const CMPIUint32 ret = kept != nullptr ? static_cast<CMPIUint32>(std::strlen(CMGetCharPtr(kept))) : 0;
        CMReturnData(rslt, &ret, CMPI_uint32);
        CMReturnDone(rslt);
        return st;
    }
    if (std::strcmp(method, "Own") == 0) {
        const CMPIData what = CMGetArg(in, "Do", nullptr);
        // A missing or non-string Do gives 1, as an unknown one does.
        const CMPIUint32 ret = what.type == CMPI_string ? Ownership(CMGetCharPtr(what.value.string), op) : 1;
        CMReturnData(rslt, &ret, CMPI_uint32);
        CMReturnDone(rslt);
        return st;
    }
    // Names are compared exactly, so of the names that get this far only Fail itself skips the
    // echo and is refused below.
    if (std::strcmp(method, "Fail") != 0) {
        const CMPICount n = CMGetArgCount(in, nullptr);
        for (CMPICount i = 0; i < n; ++i) {
            CMPIString *name = nullptr;
            // The value goes out with the type it came in with, through the address of the union,
            // so no type needs a case of its own. Two input arguments give two output arguments
            // and the return value 2.
            CMPIData d = CMGetArgAt(in, i, &name, nullptr);
            CMAddArg(out, CMGetCharPtr(name), &d.value, d.type);
        }
        const CMPIUint32 ret = n;
        CMReturnData(rslt, &ret, CMPI_uint32);
        CMReturnDone(rslt);
        return st;
    }
    CMReturnWithChars(broker, CMPI_RC_ERR_NOT_SUPPORTED, "Method Not Supported");
}

// The macros fill the function tables by joining the prefix to fixed endings, as in
// HostTestGetInstance and HostTestInvokeMethod, so renaming such a function breaks the build. They
// also define the factories HostTest_Create_InstanceMI and HostTest_Create_MethodMI.
CMInstanceMIStub(HostTest, HostTest, broker, CMNoHook)
CMMethodMIStub(HostTest, HostTest, broker, CMNoHook)

// A provider whose instance factory fails, and one with a method MI only.
CMPI_EXTERN_C CMPIInstanceMI *HostTestBroken_Create_InstanceMI(const CMPIBroker *,
                                                               const CMPIContext *,
                                                               CMPIStatus *rc)
{
    rc->rc = CMPI_RC_ERR_FAILED;
    return nullptr;
}

CMPI_EXTERN_C CMPIMethodMI *HostTestMethodOnly_Create_MethodMI(const CMPIBroker *brkr,
                                                               const CMPIContext *ctx,
                                                               CMPIStatus *rc)
{
    // Sets the shared broker and reuses HostTest's method table, so both provider names run the
    // same code.
    return HostTest_Create_MethodMI(brkr, ctx, rc);
}
