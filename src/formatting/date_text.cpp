// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatting/date_text.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string>

#include "formatting/put_text.hpp"

namespace novarik {

// Converts between Unix seconds and calendar dates, in the user's chosen form or the ISO form.
// Times on their way out are split into fields here, then written as fixed-width digits into a
// caller's buffer; the string functions wrap those writers. Parsing goes the other way and accepts
// a text only when all of it fits, leaving the output argument untouched otherwise. The cache
// keeps its last text and rewrites just the parts that a new time changes.
DateTime UnixSecondsToDate(std::uint32_t s) {
    // Civil-from-days (H. Hinnant), exact for the whole 32-bit range.
    std::int64_t days = s / 86400;
    std::int64_t rest = s % 86400;
    // Moves day 0 from 1970-01-01 to 0000-03-01. Years counted from March end with the leap day,
    // so it never shifts the months before it. For s = 0: era 4, doe 135080, yoe 369, doy 306.
    days += 719468;
    const std::int64_t era = days / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March as 0; five of them in a row from March have 153 days. doy 306 gives mp 10
    // and day 1, so January 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year:
    // 369 + 1600 + 1 = 1970.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return DateTime{year,
                    month,
                    day,
                    static_cast<int>(rest / 3600),
                    static_cast<int>(rest / 60 % 60),
                    static_cast<int>(rest % 60)};
}

namespace {

enum Field { kDay, kMonth, kYear };

std::array<Field, 3> FieldsOf(DateOrder order) {
    switch (order) {
        case DateOrder::DayMonthYear:
            return {kDay, kMonth, kYear};
        case DateOrder::MonthDayYear:
            return {kMonth, kDay, kYear};
        case DateOrder::YearMonthDay:
            return {kYear, kMonth, kDay};
        case DateOrder::YearDayMonth:
            return {kYear, kDay, kMonth};
        case DateOrder::DayYearMonth:
            return {kDay, kYear, kMonth};
        case DateOrder::MonthYearDay:
            return {kMonth, kYear, kDay};
    }
    // Reached only by a value that is none of the enumerators; it is then treated as the default
    // order.
    return {kDay, kMonth, kYear};
}

char* PutTwoDigits(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

}  // namespace

bool ParseDateFormat(const std::string& text, DateFormat& out) {
    // Candidates are few: try each order with the separator the text has at its first gap.
    if (text.size() != 10) return false;
    static constexpr DateOrder kOrders[] = {DateOrder::DayMonthYear, DateOrder::MonthDayYear,
                                            DateOrder::YearMonthDay, DateOrder::YearDayMonth,
                                            DateOrder::DayYearMonth, DateOrder::MonthYearDay};
    for (DateOrder order : kOrders) {
        std::string expected;
        const auto fields = FieldsOf(order);
        // The length check above keeps both indexes inside the text. For "yyyy-mm-dd" the
        // day-first orders find 'y' at index 2 and are skipped, while YearMonthDay finds '-' at
        // index 4 and matches.
        const char sep = text[fields[0] == kYear ? 4 : 2];
        // A letter or digit here means the field is still running, so this order cannot fit. The
        // cast is needed because isalnum is undefined for negative char values.
        if (std::isalnum(static_cast<unsigned char>(sep))) continue;
        for (std::size_t i = 0; i < 3; ++i) {
            if (i > 0) expected.push_back(sep);
            expected += fields[i] == kDay ? "dd" : fields[i] == kMonth ? "mm" : "yyyy";
        }
        if (expected == text) {
            out = DateFormat{order, sep};
            return true;
        }
    }
    return false;
}

// Writes exactly 19 characters and no terminating zero, so p needs room for 19.
char* PutDateText(char* p, const DateTime& d, const DateFormat& format) {
    const auto fields = FieldsOf(format.order);
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) *p++ = format.separator;
        switch (fields[i]) {
            case kDay:
                p = PutTwoDigits(p, d.day);
                break;
            case kMonth:
                p = PutTwoDigits(p, d.month);
                break;
            case kYear:
                // The year goes out as two pairs, 2026 as 20 and 26; the remainder by 100 keeps
                // the upper pair at two digits.
                p = PutTwoDigits(p, static_cast<int>(d.year / 100 % 100));
                p = PutTwoDigits(p, static_cast<int>(d.year % 100));
                break;
        }
    }
    *p++ = ' ';
    p = PutTwoDigits(p, d.hour);
    *p++ = ':';
    p = PutTwoDigits(p, d.minute);
    *p++ = ':';
    return PutTwoDigits(p, d.second);
}

// Put calls this when the time lies outside the cached minute, earlier times included. For 90061
// the minute is 1501, minuteStart_ 90060 and day 1; 1501 % 1440 = 61 gives 01:01, and the seconds
// are 01.
void DateTextCache::Update(std::uint32_t seconds) {
    lastSeconds_ = seconds;
    const std::uint32_t minute = seconds / 60;
    minuteStart_ = std::uint64_t{minute} * 60;
    const std::uint32_t day = seconds / 86400;
    // The largest possible day is 49710, so the initial day_ never matches and the first call
    // always fills in the date and the fixed separators.
    if (day != day_) {
        day_ = day;
        char full[19];
        PutDateText(full, UnixSecondsToDate(day * 86400), format_);
        // Only the date is taken from the full text; the hour, minute and second are written below
        // on every call.
        std::memcpy(last_, full, 10);
        last_[10] = ' ';
        last_[13] = ':';
        last_[16] = ':';
    }
    const std::uint32_t minutes = minute % 1440;
    PutTwoDigits(last_ + 11, static_cast<int>(minutes / 60));
    PutTwoDigits(last_ + 14, static_cast<int>(minutes % 60));
    std::memcpy(last_ + 17, &kDecimalPairs[2 * (seconds - minuteStart_)], 2);
}

void AppendDateText(std::string& out, const DateTime& d, const DateFormat& format) {
    char buf[19];
    out.append(buf, PutDateText(buf, d, format));
}

std::string DateText(const DateTime& d, const DateFormat& format) {
    char buf[19];
    return std::string(buf, PutDateText(buf, d, format));
}

char* PutIsoTime(char* p, std::uint32_t seconds) {
    const DateTime d = UnixSecondsToDate(seconds);
    auto two = [&p](int v) {
        *p++ = static_cast<char>('0' + v / 10);
        *p++ = static_cast<char>('0' + v % 10);
    };
    // A 32-bit time ends in 2106, so the century always fits two digits.
    two(static_cast<int>(d.year / 100));
    two(static_cast<int>(d.year % 100));
    *p++ = '-';
    two(d.month);
    *p++ = '-';
    two(d.day);
    *p++ = 'T';
    two(d.hour);
    *p++ = ':';
    two(d.minute);
    *p++ = ':';
    two(d.second);
    *p++ = 'Z';
    return p;
}

std::string IsoTime(std::uint32_t seconds) {
    char buf[kIsoTimeLength];
    return std::string(buf, PutIsoTime(buf, seconds));
}

std::string IsoTimeMillis(std::int64_t millis) {
    // In C++ the remainder takes the sign of the dividend; adding 1000 and reducing again brings
    // ms into 0..999. Taking ms off first makes the division by 1000 exact.
    const std::int64_t ms = ((millis % 1000) + 1000) % 1000;
    std::string out = IsoTime(static_cast<std::uint32_t>((millis - ms) / 1000));
    out.pop_back();
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    out += 'Z';
    return out;
}

bool ParseTime(const std::string& text, std::uint32_t& seconds, bool endOfDay) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Only a text that is a number to its very end counts as seconds; "2026-03-14" stops at the
    // first '-' and goes on to the date forms. A plain number ignores endOfDay.
    if (ec == std::errc() && end == text.data() + text.size()) {
        if (n > UINT32_MAX) return false;
        seconds = static_cast<std::uint32_t>(n);
        return true;
    }
    // Exactly "dddd-dd-dd" or "dddd-dd-ddTdd:dd:ddZ": no digit more or less anywhere.
    static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != 10 && text.size() != kForm.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A ten-character text is compared with just the date part of the form. Once this loop has
        // passed, number() can rely on finding digits.
        if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return false;
    }
    auto number = [&text](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const int y = number(0, 4), mo = number(5, 2), d = number(8, 2);
    const bool full = text.size() == kForm.size();
    const int h = full ? number(11, 2) : 0, mi = full ? number(14, 2) : 0,
              s = full ? number(17, 2) : 0;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes kDays, so the order of these conditions matters.
    // 2024-02-29 passes, 2023-02-29 does not.
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0) || h > 23 ||
        mi > 59 || s > 59 || y < 1970)
        return false;
    // Days from civil (H. Hinnant).
    const int yy = y - (mo <= 2);
    const int era = yy / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
    const std::int64_t t = days * 86400 + h * 3600 + mi * 60 + s + (!full && endOfDay ? 86399 : 0);
    // The last time that fits is 2106-02-07T06:28:15Z, so that date alone is accepted as midnight
    // but refused with endOfDay.
    if (t < 0 || t > UINT32_MAX) return false;
    seconds = static_cast<std::uint32_t>(t);
    return true;
}

bool ParseIsoTimeMillis(std::string_view text, std::int64_t& millis) {
    // "dddd-dd-ddTdd:dd:dd" ".ddd" "Z"
    if (text.size() != 24 || text[19] != '.' || text[23] != 'Z') return false;
    int ms = 0;
    for (std::size_t i = 20; i < 23; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        ms = ms * 10 + (text[i] - '0');
    }
    std::uint32_t seconds = 0;
    // The added 'Z' restores the full form, so ParseTime can take neither a bare date nor plain
    // seconds here.
    if (!ParseTime(std::string(text.substr(0, 19)) + "Z", seconds)) return false;
    millis = std::int64_t{seconds} * 1000 + ms;
    return true;
}

}  // namespace novarik
