/*
 * Finds the provider that serves an object path's class and counts how deeply up-calls nest on the
 * current thread. RouteFor tests the path, then the class, then the MI, and the first failure sets
 * rc and why while provider stays empty. The depth counter is thread-local, so threads do not
 * affect each other unless inherit carries a value across.
 */
#include "Dispatch.h"

namespace cmpihost::detail {
namespace {
thread_local int tlsDepth = 0;
constexpr int kMaxUpcallDepth = 16;
}  // namespace

Route RouteFor(HostCore &core, const CMPIObjectPath *path, MiKind kind)
{
    Route r;
    PathObj *p = AsPath(path);
    if (p == nullptr) {
        r.rc = CMPI_RC_ERR_INVALID_PARAMETER;
        r.why = "object path is NULL or not made by this host";
        return r;
    }
    const std::string &cls = p->data->className;
    auto provider = core.providerFor(cls);
    if (!provider) {
        r.rc = CMPI_RC_ERR_INVALID_CLASS;
        r.why = "no provider registered for class " + cls;
        return r;
    }
    if ((kind == MiKind::Instance && provider->instanceMI == nullptr) ||
        (kind == MiKind::Method && provider->methodMI == nullptr)) {
        r.rc = CMPI_RC_ERR_NOT_SUPPORTED;
        r.why = std::string("provider ") + provider->name + " has no " +
                (kind == MiKind::Instance ? "instance" : "method") + " MI";
        return r;
    }
    r.provider = std::move(provider);
    return r;
}

UpcallDepth::UpcallDepth() { ++tlsDepth; }
UpcallDepth::~UpcallDepth() { --tlsDepth; }
// A guard has already counted itself by the time it is asked, so sixteen nested guards pass and
// the seventeenth reports too deep.
bool UpcallDepth::tooDeep() const { return tlsDepth > kMaxUpcallDepth; }
int UpcallDepth::current() { return tlsDepth; }
void UpcallDepth::inherit(int depth) { tlsDepth = depth; }

}  // namespace cmpihost::detail
