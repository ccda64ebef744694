// A small fetched file (a signature) kept in memory, with a hard bound.
#ifndef CORVEX_MEMORY_SINK_H
#define CORVEX_MEMORY_SINK_H

#include "ImageTransport.h"

#include <cstddef>
#include <vector>

namespace corvex::porting {

class MemorySink final : public ImageSink {
public:
    explicit MemorySink(std::size_t most) : most_(most) {}

    bool Told(std::uint64_t size) override { return size <= most_; }
    bool Write(const unsigned char *data, std::size_t size) override
    {
        if (size > most_ - bytes_.size())
            return false;
        bytes_.insert(bytes_.end(), data, data + size);
        return true;
    }

    const std::vector<unsigned char> &bytes() const { return bytes_; }

private:
    const std::size_t most_;
    std::vector<unsigned char> bytes_;
};

}  // namespace corvex::porting

#endif
