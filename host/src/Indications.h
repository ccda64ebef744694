// Indications in the host: filters (select expressions), subscriptions and
// their sinks, the broker's deliverIndication, and the memory of threads a
// provider starts itself (attachThread to detachThread).
#ifndef CMPIHOST_SRC_INDICATIONS_H
#define CMPIHOST_SRC_INDICATIONS_H

#include <cmpidt.h>
#include <cmpift.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Objects.h"
#include "cmpihost/Host.h"

namespace cmpihost::detail {

struct LoadedProvider;

// What a filter selects, as this host reads "SELECT ... FROM <class>
// [WHERE SourceInstance ISA <class>]".
struct FilterSelection {
    bool readable = false;
    std::string from;
    std::string isa;  // empty: any source instance
    bool selects(const InstanceData &indication) const;
};
FilterSelection ReadFilter(const std::string &query);

struct SelectExpObj final : Object {
    static constexpr const char *kType = "SelectExp";
    SelectExpObj(HostCore *c, std::string q, std::string l)
        : Object(c), query(std::move(q)), language(std::move(l)), selection(ReadFilter(query))
    {
    }
    const std::string query;
    const std::string language;
    const FilterSelection selection;
    Shell<CMPISelectExp> shell{};
};
SelectExpObj *AsSelectExp(const CMPISelectExp *se);
// A filter object that lives until the Host ends (or it is released).
SelectExpObj *MakeSelectExp(HostCore &core, const std::string &query, const std::string &language);

class IndicationHub {
public:
    struct Subscription {
        int id = 0;
        FilterSelection selection;
        std::string className;
        std::string sourceNamespace;
        SelectExpObj *filter = nullptr;
        IndicationSink sink;
        std::vector<std::shared_ptr<LoadedProvider>> providers;
    };

    int add(std::shared_ptr<Subscription> s);
    std::shared_ptr<Subscription> take(int id);
    // Filters of this provider still active (after a take).
    int activeFor(const LoadedProvider *p) const;
    std::vector<std::shared_ptr<Subscription>> all() const;
    std::size_t unmatched() const;
    void countUnmatched();

private:
    mutable std::mutex mu_;
    int nextId_ = 1;
    std::map<int, std::shared_ptr<Subscription>> subs_;
    std::size_t unmatched_ = 0;
};

CMPIStatus DeliverIndication(HostCore &core, const CMPIContext *ctx, const char *ns,
                             const CMPIInstance *ind);
// Strict: what a provider's own thread makes between attach and detach is
// freed at the detach, as a broker frees what a request made.
void AttachThread(HostCore &core);
void DetachThread(HostCore &core);

}  // namespace cmpihost::detail

#endif
