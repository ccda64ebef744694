// Options of the read request (RFC 2347): blksize (RFC 2348), windowsize
// (RFC 7440) and tsize (RFC 2349, 0 in the request: the server tells).
#include "TftpOptions.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace corvex::porting {

namespace {

constexpr std::uint32_t kSmallestBlockSize = 8;

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

// Decimal digits only, the whole field.
bool ReadNumber(std::string_view text, std::uint64_t &value)
{
    if (text.empty() || text.size() > 20)
        return false;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    return error == std::errc() && stop == end;
}

// The next zero-terminated field at `at`; false when there is no terminator.
bool Field(const unsigned char *body, std::size_t size, std::size_t &at, std::string_view &field)
{
    const void *zero = at < size ? std::memchr(body + at, 0, size - at) : nullptr;
    if (zero == nullptr)
        return false;
    const std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - (body + at));
    field = std::string_view(reinterpret_cast<const char *>(body + at), length);
    at += length + 1;
    return true;
}

}  // namespace

std::size_t PutOptionRequest(unsigned char *at, std::size_t room)
{
    static const char kRequest[] = "blksize\0" "1468\0" "windowsize\0" "16\0" "tsize\0" "0";
    static_assert(sizeof kRequest <= kOptionRequestSize, "room for the options");
    if (room < sizeof kRequest)
        return 0;
    std::memcpy(at, kRequest, sizeof kRequest);
    return sizeof kRequest;
}

bool ReadOptionAck(const unsigned char *body, std::size_t size, TftpOptions &out)
{
    TftpOptions read;
    read.negotiated = true;
    bool seenBlock = false, seenWindow = false;
    std::size_t at = 0;
    while (at < size) {
        std::string_view name, text;
        std::uint64_t value = 0;
        if (!Field(body, size, at, name) || !Field(body, size, at, text) || !ReadNumber(text, value))
            return false;
        if (SameName(name, "blksize") && !seenBlock) {
            if (value < kSmallestBlockSize || value > kAskedBlockSize)
                return false;
            read.blockSize = static_cast<std::uint32_t>(value);
            seenBlock = true;
        } else if (SameName(name, "windowsize") && !seenWindow) {
            if (value < 1 || value > kAskedWindowSize)
                return false;
            read.windowSize = static_cast<std::uint32_t>(value);
            seenWindow = true;
        } else if (SameName(name, "tsize") && !read.sizeTold) {
            read.size = value;
            read.sizeTold = true;
        } else {
            return false;  // not asked for, or twice
        }
    }
    out = read;
    return true;
}

}  // namespace corvex::porting
