#include "formatting/output_format.hpp"

#include <langinfo.h>

#include <cctype>
#include <clocale>
#include <cstring>

namespace novarik {

DateFormat DateFormatFromPattern(const std::string& shortPattern) {
    std::string pattern;
    for (std::size_t i = 0; i < shortPattern.size(); ++i) {
        if (shortPattern[i] == '%' && i + 1 < shortPattern.size() &&
            (shortPattern[i + 1] == 'D' || shortPattern[i + 1] == 'F')) {
            pattern += shortPattern[i + 1] == 'D' ? "%m/%d/%y" : "%Y-%m-%d";
            ++i;
        } else {
            pattern.push_back(shortPattern[i]);
        }
    }
    std::string order;  // letters d, m, y in the order they appear
    char separator = 0;
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        char c = pattern[i + 1];
        if (c == 'E' || c == 'O' || c == '-' || c == '_' || c == '0') {
            if (i + 2 >= pattern.size()) break;
            c = pattern[i + 2];
            ++i;
        }
        char field = 0;
        if (c == 'd' || c == 'e') field = 'd';
        if (c == 'm') field = 'm';
        if (c == 'y' || c == 'Y' || c == 'C') field = 'y';
        if (field != 0 && order.find(field) == std::string::npos) {
            order.push_back(field);
            // The separator is whatever follows the first field, if it is one plain character.
            const unsigned char next = i + 2 < pattern.size() ? pattern[i + 2] : 0;
            if (order.size() == 1 && std::ispunct(next) && next != '%')
                separator = static_cast<char>(next);
        }
        ++i;
    }
    DateFormat format;  // dd.mm.yyyy
    if (order == "dmy")
        format.order = DateOrder::DayMonthYear;
    else if (order == "mdy")
        format.order = DateOrder::MonthDayYear;
    else if (order == "ymd")
        format.order = DateOrder::YearMonthDay;
    else if (order == "ydm")
        format.order = DateOrder::YearDayMonth;
    else if (order == "dym")
        format.order = DateOrder::DayYearMonth;
    else if (order == "myd")
        format.order = DateOrder::MonthYearDay;
    else
        return format;
    if (separator != 0) format.separator = separator;
    return format;
}

OutputFormat SystemOutputFormat() {
    OutputFormat format;
    if (const char* pattern = nl_langinfo(D_FMT); pattern != nullptr && *pattern != '\0')
        format.date = DateFormatFromPattern(pattern);
    if (const std::lconv* conv = std::localeconv();
        conv != nullptr && conv->decimal_point != nullptr && std::strlen(conv->decimal_point) == 1)
        format.decimalSeparator = conv->decimal_point[0];
    return format;
}

}  // namespace novarik
