#pragma once

#include <string>

#include "formatting/date_text.hpp"

namespace novarik {

// How dates and fractions are written in every output of a run.
struct OutputFormat {
    DateFormat date;
    char decimalSeparator = '.';
};

// Order and separator of a strftime-style short date pattern such as "%m/%d/%y" or
// "%d.%m.%Y". A pattern without day, month and year falls back to dd.mm.yyyy.
DateFormat DateFormatFromPattern(const std::string& pattern);

// The user's locale (LC_TIME short date, LC_NUMERIC decimal point), as set by
// setlocale(LC_ALL, "") in the program's main().
OutputFormat SystemOutputFormat();

}  // namespace novarik
