// CIM date-times as the host keeps them: binary microseconds plus the
// interval flag, and the 25-character CIM text in both directions.
#ifndef CMPIHOST_DATETIME_H
#define CMPIHOST_DATETIME_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cmpihost {

struct DateTime {
    // Point in time: microseconds since 1970-01-01 00:00:00 UTC.
    // Interval: its length in microseconds.
    std::uint64_t microseconds = 0;
    bool interval = false;
    // Point in time only: the UTC offset (minutes, '+' = ahead of UTC) the
    // text form is written with, so parsed text reads back unchanged.
    int offsetMinutes = 0;

    static DateTime fromBinary(std::uint64_t us, bool isInterval) { return {us, isInterval, 0}; }
    // Strict parse of the 25-character form; nothing for malformed text or a
    // point in time before 1970 (not representable in binary).
    static std::optional<DateTime> parse(std::string_view text);
    // Current wall-clock time as a point in time.
    static DateTime now();

    // The 25-character CIM text. Interval days are capped at 99999999 and
    // points in time at year 9999, the largest values the text can hold.
    std::string text() const;

    bool operator==(const DateTime &o) const
    {
        return microseconds == o.microseconds && interval == o.interval &&
               (interval || offsetMinutes == o.offsetMinutes);
    }
    bool operator!=(const DateTime &o) const { return !(*this == o); }
};

}  // namespace cmpihost

#endif
