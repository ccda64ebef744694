// What a provider handed to a result, in order, as deep copies that stay
// valid after the broker objects are gone.
#ifndef CMPIHOST_RECORDS_H
#define CMPIHOST_RECORDS_H

#include <cstddef>
#include <vector>

#include "cmpihost/Model.h"

namespace cmpihost {

struct Record {
    enum class Kind { Instance, ObjectPath, Data, Done, Error };
    Kind kind = Kind::Done;
    InstanceData instance;  // Kind::Instance
    ObjectPathData path;    // Kind::ObjectPath
    Value data;             // Kind::Data
};

struct Records {
    std::vector<Record> items;

    std::size_t count(Record::Kind kind) const;
    std::size_t doneCount() const { return count(Record::Kind::Done); }
    // These return copies: keep the vector before taking references into it.
    std::vector<InstanceData> instances() const;
    std::vector<ObjectPathData> paths() const;
    std::vector<Value> data() const;
    // Completion was signalled exactly once, as the last record.
    bool completedOnce() const;
};

}  // namespace cmpihost

#endif
