/*
 * Loads a provider library, finds its factory functions by name, calls them and registers the
 * result with the core; UnloadProviders undoes this at the end. A local LibraryHandle owns the
 * library until everything has succeeded, so an early return closes it again. MIs that were
 * created before a later factory failed are cleaned up first, because their code lives in that
 * library.
 */
#include "ProviderLoader.h"

#include <dlfcn.h>

#include "cmpihost/Text.h"

namespace cmpihost::detail {
namespace {

// Holds the dlopen handle while a load can still fail; release() gives it up without closing it.
// Do not copy it: both copies would close the same handle.
struct LibraryHandle {
    void *handle = nullptr;
    ~LibraryHandle()
    {
        if (handle)
            dlclose(handle);
    }
    void *release()
    {
        void *h = handle;
        handle = nullptr;
        return h;
    }
};

// Status 4 without a message reads "4 (CIM_ERR_INVALID_PARAMETER)"; a message follows after a
// colon.
std::string StatusText(const CMPIStatus &st)
{
    std::string out = std::to_string(st.rc) + " (" + StatusName(st.rc) + ")";
    if (st.msg && st.msg->hdl)
        out += ": " + std::string(static_cast<const char *>(st.msg->hdl));
    return out;
}

// Calls one factory and checks its result. `out` is set only on success, so after a failure the
// provider's pointer is still null and the cleanup code skips that MI.
template <class MI, class Factory>
bool CallFactory(HostCore &core, Factory *factory, const char *symbol, MI *&out, std::string &error)
{
    CMPIContext *ctx = &core.makeContext()->shell.cmpi;
    // Starts as OK, so a factory that returns an MI and leaves the status alone counts as
    // successful.
    CMPIStatus st{CMPI_RC_OK, nullptr};
    MI *mi = factory(core.broker(), ctx, &st);
    if (mi == nullptr || st.rc != CMPI_RC_OK) {
        error = std::string(symbol) + (mi == nullptr ? " returned NULL" : " failed") +
                ", status " + StatusText(st);
        return false;
    }
    // The cleanup code reads ft->cleanup without testing ft, and relies on this check.
    if (mi->ft == nullptr) {
        error = std::string(symbol) + " returned an MI without a function table";
        return false;
    }
    out = mi;
    return true;
}

}  // namespace

LoadResult LoadProvider(HostCore &core, const std::string &library, const std::string &name,
                        const std::vector<std::string> &classes)
{
    LoadResult result;
    if (name.empty() || classes.empty()) {
        result.error = "a provider name and at least one class are needed";
        return result;
    }
    // Checked before the library is opened, so a refused class runs none of the provider's code.
    for (const std::string &cls : classes) {
        if (core.providerFor(cls)) {
            result.error = "class " + cls + " already has a provider";
            return result;
        }
    }
    // Clears any older error, so that the text read after dlopen belongs to this call.
    dlerror();
    LibraryHandle lib;
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call; RTLD_LOCAL keeps
    // the library's symbols from satisfying those of libraries loaded later.
    lib.handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
        const char *why = dlerror();
        result.error = "cannot load " + library + ": " + (why ? why : "unknown error");
        return result;
    }
    // For a provider named Foo this looks up Foo_Create_InstanceMI; the name must match the
    // exported symbol exactly, including case.
    const std::string instSymbol = name + "_Create_InstanceMI";
    const std::string methSymbol = name + "_Create_MethodMI";
    const std::string indSymbol = name + "_Create_IndicationMI";
    auto *instFactory =
        reinterpret_cast<CMPIInstanceMIFactory *>(dlsym(lib.handle, instSymbol.c_str()));
    auto *methFactory =
        reinterpret_cast<CMPIMethodMIFactory *>(dlsym(lib.handle, methSymbol.c_str()));
    auto *indFactory =
        reinterpret_cast<CMPIIndicationMIFactory *>(dlsym(lib.handle, indSymbol.c_str()));
    // One factory is enough; those that are absent are skipped and their MI pointers stay null.
    if (instFactory == nullptr && methFactory == nullptr && indFactory == nullptr) {
        result.error = library + " has none of " + instSymbol + ", " + methSymbol + " and " + indSymbol;
        return result;
    }

    auto provider = std::make_shared<LoadedProvider>();
    provider->library = library;
    provider->name = name;
    provider->classes = classes;
    if (instFactory &&
        !CallFactory(core, instFactory, instSymbol.c_str(), provider->instanceMI, result.error))
        return result;
    if (methFactory &&
        !CallFactory(core, methFactory, methSymbol.c_str(), provider->methodMI, result.error)) {
        // The instance MI is already up: let it clean up before the library goes.
        if (provider->instanceMI && provider->instanceMI->ft->cleanup)
            provider->instanceMI->ft->cleanup(provider->instanceMI,
                                              &core.makeContext()->shell.cmpi, 1);
        return result;
    }
    if (indFactory &&
        !CallFactory(core, indFactory, indSymbol.c_str(), provider->indicationMI, result.error)) {
        // Instance and method MI may both be up by now, and both are ended through the same
        // context.
        CMPIContext *ctx = &core.makeContext()->shell.cmpi;
        if (provider->instanceMI && provider->instanceMI->ft->cleanup)
            provider->instanceMI->ft->cleanup(provider->instanceMI, ctx, 1);
        if (provider->methodMI && provider->methodMI->ft->cleanup)
            provider->methodMI->ft->cleanup(provider->methodMI, ctx, 1);
        return result;
    }
    core.log("loadProvider", name);
    // From here on the provider record owns the library, and the destructor of `lib` does nothing.
    provider->handle = lib.release();
    result.ok = true;
    // These flags must be read before the std::move below, which leaves `provider` empty.
    result.instanceMI = provider->instanceMI != nullptr;
    result.methodMI = provider->methodMI != nullptr;
    result.indicationMI = provider->indicationMI != nullptr;
    core.addProvider(std::move(provider));
    return result;
}

// Each library is closed only after its MIs are cleaned up, since the cleanup functions are part
// of it. Every provider gets a fresh context for these calls.
void UnloadProviders(HostCore &core)
{
    for (const auto &p : core.takeProviders()) {
        CMPIContext *ctx = &core.makeContext()->shell.cmpi;
        // First: a provider's own threads end before anything else goes.
        if (p->indicationMI && p->indicationMI->ft->cleanup)
            p->indicationMI->ft->cleanup(p->indicationMI, ctx, 1);
        if (p->instanceMI && p->instanceMI->ft->cleanup)
            p->instanceMI->ft->cleanup(p->instanceMI, ctx, 1);
        if (p->methodMI && p->methodMI->ft->cleanup)
            p->methodMI->ft->cleanup(p->methodMI, ctx, 1);
        // Status ignored: terminating cleanup cannot keep the library loaded.
        if (p->handle)
            dlclose(p->handle);
        // Leaves no stale handle in the record once the library is closed.
        p->handle = nullptr;
    }
}

}  // namespace cmpihost::detail
