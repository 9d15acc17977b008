// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatting/output_format.hpp"

#include <langinfo.h>

#include <cctype>
#include <clocale>
#include <cstring>

#include "formatting/put_text.hpp"
#include "formatting/shown_text.hpp"

namespace novarik {

// Works out how dates and fractions are written, from the locale or from a given date form. A
// strftime-style pattern is walked specifier by specifier to find the order of its fields and the
// separator. The problem checks return a message, empty when the value is accepted, and the same
// separator check covers a parsed date form and the locale's decimal point. Locale values that
// cannot be used leave the defaults in place.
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
        // A flag or modifier sits between the % and its letter. The extra step keeps i + 2 just
        // after the specifier: in "%-d/%-m/%Y" i becomes 1, and pattern[3] is the slash.
        if (c == 'E' || c == 'O' || c == '-' || c == '_' || c == '0') {
            if (i + 2 >= pattern.size()) break;
            c = pattern[i + 2];
            ++i;
        }
        char field = 0;
        if (c == 'd' || c == 'e') field = 'd';
        if (c == 'm') field = 'm';
        if (c == 'y' || c == 'Y' || c == 'C') field = 'y';
        // A field counts where it first appears, so "%C%y" adds one y.
        if (field != 0 && order.find(field) == std::string::npos) {
            order.push_back(field);
            // The separator is whatever follows the first field, if it is one plain character.
            const unsigned char next = i + 2 < pattern.size() ? pattern[i + 2] : 0;
            if (order.size() == 1 && std::ispunct(next) && next != '%')
                separator = static_cast<char>(next);
        }
        // Stepping over the letter keeps the second % of a literal "%%" from starting a specifier.
        ++i;
    }
    DateFormat format;  // dd.mm.yyyy
    // An incomplete order, such as dy from "%d. %b %Y", matches none of these and gives the plain
    // default, without the separator found.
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
    // In "%d %m %Y" the blank is not punctuation, so the order is taken and the default separator
    // stays.
    if (separator != 0) format.separator = separator;
    return format;
}

namespace {

std::string Shown(const std::string& value) {
    return ShownText(value);
}

}  // namespace

std::string SeparatorProblem(const std::string& value, bool decimal) {
    if (value.empty()) return "an empty value; give one character";
    const unsigned char c = static_cast<unsigned char>(value[0]);
    // Tested before the length: a non-ASCII character in UTF-8 has several bytes and would
    // otherwise be reported as not one character.
    if (c >= 0x80)
        return "'" + Shown(value) +
               "' is not an ASCII character; the outputs are single-byte text, so choose an "
               "ASCII one";
    if (value.size() != 1) return "'" + Shown(value) + "' is not one character";
    if (c < 0x20 || c == 0x7F) return "'" + Shown(value) + "' is not a printable character";
    if (std::isalnum(c)) return "'" + value + "' is a letter or digit; it would read as part of the number";
    if (decimal && (c == '-' || c == '+'))
        return "'" + value + "' is a sign; it would read as part of the number";
    return {};
}

std::string DateFormatProblem(const std::string& value, DateFormat& out) {
    if (value.empty()) return "an empty value; give dd, mm and yyyy joined by one separator";
    for (unsigned char c : value)
        if (c >= 0x80)
            return "'" + value +
                   "' has a character that is not ASCII; the outputs are single-byte text, so "
                   "join dd, mm and yyyy with an ASCII separator such as . / or -";
    DateFormat parsed;
    if (!ParseDateFormat(value, parsed))
        return "'" + Shown(value) + "' is not dd, mm and yyyy joined by one separator";
    // The sign rule is off here, as it would refuse the - of yyyy-mm-dd.
    if (std::string problem = SeparatorProblem(std::string(1, parsed.separator), false);
        !problem.empty())
        return "the separator " + problem;
    // Written only after every check has passed, so a refused value leaves the caller's format
    // untouched.
    out = parsed;
    return {};
}

OutputFormat SystemOutputFormat() {
    OutputFormat format;
    if (const char* pattern = nl_langinfo(D_FMT); pattern != nullptr && *pattern != '\0')
        format.date = DateFormatFromPattern(pattern);
    // A comma passes; an empty or multi-byte decimal point fails the check and leaves '.'.
    if (const std::lconv* conv = std::localeconv();
        conv != nullptr && conv->decimal_point != nullptr &&
        SeparatorProblem(conv->decimal_point, true).empty())
        format.decimalSeparator = conv->decimal_point[0];
    return format;
}

}  // namespace novarik
