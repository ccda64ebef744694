/*
 * Filters the recorded items by kind: the getters return copies in recorded order, and an empty
 * vector when nothing matches.
 */
#include "cmpihost/Records.h"

namespace cmpihost {

std::size_t Records::count(Record::Kind kind) const
{
    std::size_t n = 0;
    for (const Record &r : items)
        n += r.kind == kind;
    return n;
}

std::vector<InstanceData> Records::instances() const
{
    std::vector<InstanceData> out;
    for (const Record &r : items)
        if (r.kind == Record::Kind::Instance)
            out.push_back(r.instance);
    return out;
}

std::vector<ObjectPathData> Records::paths() const
{
    std::vector<ObjectPathData> out;
    for (const Record &r : items)
        if (r.kind == Record::Kind::ObjectPath)
            out.push_back(r.path);
    return out;
}

std::vector<Value> Records::data() const
{
    std::vector<Value> out;
    for (const Record &r : items)
        if (r.kind == Record::Kind::Data)
            out.push_back(r.data);
    return out;
}

// The single Done must also come last: Data, Done passes, while Done, Data does not.
bool Records::completedOnce() const
{
    return doneCount() == 1 && items.back().kind == Record::Kind::Done;
}

}  // namespace cmpihost
