/*
 * Converts between the 25-character CMPI date-time text and a microsecond count, for both points
 * in time and intervals. A point in time is held as UTC microseconds since 1970 plus the offset in
 * minutes it was written with; an interval is a plain duration with offset 0. parse checks each
 * field before it computes, and text goes the other way, adding the offset back and clamping
 * values too large for the fixed-width fields. The calendar helpers work in whole days, so the
 * time of day is split off and handled separately.
 */
#include "cmpihost/DateTime.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace cmpihost {
namespace {

constexpr std::uint64_t kUsPerSecond = 1000000ULL;
constexpr std::uint64_t kUsPerDay = 86400ULL * kUsPerSecond;
// The day field of an interval is eight digits wide, so this is the largest count text can print.
constexpr std::uint64_t kMaxIntervalDays = 99999999ULL;

// Proleptic Gregorian calendar <-> days since 1970-01-01.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Counts the year from March, which puts the leap day last. For 1970-01-01 the year becomes
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives day 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down; yoe then
    // stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d)
{
    // Undoes DaysFromCivil step by step. Day 0 becomes 719468, so era 4 and doe 135080, then yoe
    // 369, doy 306 and mp 10, which reads back as 1 January; the final (m <= 2) moves the year
    // from 1969 to 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m)
{
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Expects m from 1 to 12, as it indexes the table directly; parse checks the month before
    // calling.
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Decimal digits text[pos, pos+n) into out; false on any non-digit.
bool Digits(std::string_view text, std::size_t pos, std::size_t n, std::uint64_t &out)
{
    out = 0;
    // Does no bounds check: the caller must know that pos + n fits in the text. The longest field
    // read here has eight digits, so out cannot overflow.
    for (std::size_t i = pos; i < pos + n; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

}  // namespace

std::optional<DateTime> DateTime::parse(std::string_view text)
{
    // The fixed length makes every later index valid. Fields start at 0 (date or day count), 8
    // (hhmmss) and 15 (microseconds), with the sign or colon at 21 and three digits at 22.
    if (text.size() != 25 || text[14] != '.')
        return std::nullopt;
    std::uint64_t hh = 0, mi = 0, ss = 0, us = 0, tail = 0;
    if (!Digits(text, 8, 2, hh) || !Digits(text, 10, 2, mi) || !Digits(text, 12, 2, ss) ||
        !Digits(text, 15, 6, us) || !Digits(text, 22, 3, tail))
        return std::nullopt;
    if (hh > 23 || mi > 59 || ss > 59)
        return std::nullopt;
    const std::uint64_t dayPart = ((hh * 60 + mi) * 60 + ss) * kUsPerSecond + us;
    const char sign = text[21];

    // A colon marks an interval, whose last three digits must be zero. "00000001020304.000005:000"
    // is one day plus 7384 seconds plus 5, giving 93784000005 microseconds.
    if (sign == ':') {
        std::uint64_t days = 0;
        if (!Digits(text, 0, 8, days) || tail != 0)
            return std::nullopt;
        return DateTime{days * kUsPerDay + dayPart, true, 0};
    }
    if (sign != '+' && sign != '-')
        return std::nullopt;
    std::uint64_t year = 0, month = 0, day = 0;
    if (!Digits(text, 0, 4, year) || !Digits(text, 4, 2, month) || !Digits(text, 6, 2, day))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(static_cast<std::int64_t>(year), static_cast<unsigned>(month)))
        return std::nullopt;
    const std::int64_t days = DaysFromCivil(static_cast<std::int64_t>(year),
                                            static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int offset = static_cast<int>(tail) * (sign == '-' ? -1 : 1);
    // Local fields minus the offset give UTC.
    const std::int64_t localUs = days * static_cast<std::int64_t>(kUsPerDay) +
                                 static_cast<std::int64_t>(dayPart);
    // "19700101010000.000000+060" is 01:00 local at 60 minutes ahead, so it yields 0. The same
    // text with hour 00 would yield a negative count, which the unsigned field cannot hold, and is
    // refused below.
    const std::int64_t utcUs = localUs - static_cast<std::int64_t>(offset) * 60 *
                                             static_cast<std::int64_t>(kUsPerSecond);
    if (utcUs < 0)
        return std::nullopt;
    return DateTime{static_cast<std::uint64_t>(utcUs), false, offset};
}

DateTime DateTime::now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return DateTime{us > 0 ? static_cast<std::uint64_t>(us) : 0, false, 0};
}

std::string DateTime::text() const
{
    char buf[32];
    if (interval) {
        std::uint64_t days = microseconds / kUsPerDay;
        std::uint64_t rest = microseconds % kUsPerDay;
        // Too many days become the largest printable interval, 99999999 days and 23:59:59.999999,
        // rather than widening the field and breaking the 25-character layout.
        if (days > kMaxIntervalDays) {
            days = kMaxIntervalDays;
            rest = kUsPerDay - 1;
        }
        const std::uint64_t secs = rest / kUsPerSecond;
        std::snprintf(buf, sizeof buf, "%08llu%02llu%02llu%02llu.%06llu:000",
                      static_cast<unsigned long long>(days),
                      static_cast<unsigned long long>(secs / 3600),
                      static_cast<unsigned long long>(secs / 60 % 60),
                      static_cast<unsigned long long>(secs % 60),
                      static_cast<unsigned long long>(rest % kUsPerSecond));
        return buf;
    }
    const std::uint64_t offsetUs =
        static_cast<std::uint64_t>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes) * 60 *
        kUsPerSecond;
    std::uint64_t local = microseconds;
    if (offsetMinutes >= 0)
        local = local > std::numeric_limits<std::uint64_t>::max() - offsetUs
                    ? std::numeric_limits<std::uint64_t>::max()
                    : local + offsetUs;
    else
        local = local < offsetUs ? 0 : local - offsetUs;

    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    std::uint64_t rest = local % kUsPerDay;
    CivilFromDays(static_cast<std::int64_t>(local / kUsPerDay), y, m, d);
    // A fifth year digit would shift all later fields, so such dates print as the last microsecond
    // of 9999.
    if (y > 9999) {
        y = 9999;
        m = 12;
        d = 31;
        rest = kUsPerDay - 1;
    }
    const std::uint64_t secs = rest / kUsPerSecond;
    const int absOffset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::snprintf(buf, sizeof buf, "%04lld%02u%02u%02llu%02llu%02llu.%06llu%c%03d",
                  static_cast<long long>(y), m, d, static_cast<unsigned long long>(secs / 3600),
                  static_cast<unsigned long long>(secs / 60 % 60),
                  static_cast<unsigned long long>(secs % 60),
                  static_cast<unsigned long long>(rest % kUsPerSecond),
                  offsetMinutes < 0 ? '-' : '+', absOffset > 999 ? 999 : absOffset);
    return buf;
}

}  // namespace cmpihost
