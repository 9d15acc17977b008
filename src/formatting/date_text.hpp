// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "formatting/number_text.hpp"

namespace novarik {

struct DateTime {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
    int hour;
    int minute;
    int second;
};

// 1970-01-01 00:00:00 plus s seconds, no time-zone adjustment. Every 32-bit unsigned
// time has a date (the last one is in 2106).
DateTime UnixSecondsToDate(std::uint32_t s);

enum class DateOrder {
    DayMonthYear,
    MonthDayYear,
    YearMonthDay,
    YearDayMonth,
    DayYearMonth,
    MonthYearDay
};

// The user's short date form, reduced to what keeps a date at 10 characters: the order of
// the fields and the one character between them.
struct DateFormat {
    DateOrder order = DateOrder::DayMonthYear;
    char separator = '.';
};

// Parses "dd.mm.yyyy", "mm/dd/yyyy", "yyyy-mm-dd", ...: dd, mm and yyyy once each,
// joined by one and the same separator. Returns false when the text is not such a form.
bool ParseDateFormat(const std::string& text, DateFormat& out);

// Date as the format gives it, a blank, hh:mm:ss: always 19 characters.
std::string DateText(const DateTime& d, const DateFormat& format);

// DateText for a stream of times: the date part is worked out once per day, the rest once per
// minute.
class DateTextCache {
  public:
    explicit DateTextCache(const DateFormat& format) : format_(format) {}
    // Writes the 19 characters of DateText at p and returns their end. Lines of one record
    // share their time: the last text is copied whole.
    char* Put(char* p, std::uint32_t seconds) {
        if (seconds != lastSeconds_) {
            // Within the last minute only the seconds change.
            const std::uint64_t second = seconds - minuteStart_;
            if (second < 60) {
                lastSeconds_ = seconds;
                std::memcpy(last_ + 17, &kDecimalPairs[2 * second], 2);
            } else {
                Update(seconds);
            }
        }
        std::memcpy(p, last_, sizeof last_);
        return p + sizeof last_;
    }

  private:
    // A new minute.
    void Update(std::uint32_t seconds);

    DateFormat format_;
    std::uint64_t lastSeconds_ = ~std::uint64_t{0};  // no time yet
    // The first second of the last minute; none yet: more than a minute from every time.
    std::uint64_t minuteStart_ = std::uint64_t{1} << 63;
    std::uint32_t day_ = 0xFFFFFFFF;
    char last_[19] = {};
};

// Appends DateText to out.
void AppendDateText(std::string& out, const DateTime& d, const DateFormat& format);

// "2026-03-14T10:00:04Z".
inline constexpr std::size_t kIsoTimeLength = 20;
std::string IsoTime(std::uint32_t seconds);
char* PutIsoTime(char* p, std::uint32_t seconds);
// "2026-03-14T10:00:04.123Z", from milliseconds since 1970.
std::string IsoTimeMillis(std::int64_t millis);

// "2026-03-14T10:00:04Z", "2026-03-14" (midnight UTC; with endOfDay, the day's last second, as
// the end of a span means it) or Unix seconds, exactly so and a real day of the calendar;
// false when none.
bool ParseTime(const std::string& text, std::uint32_t& seconds, bool endOfDay = false);
// "2026-03-14T10:00:04.123Z" (three digits), as milliseconds since 1970; false when not so.
bool ParseIsoTimeMillis(std::string_view text, std::int64_t& millis);

}  // namespace novarik
