// SPDX-License-Identifier: GPL-3.0-or-later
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

// Why the text given as a separator (of a date's parts, or the decimal separator) cannot be
// one, or empty when it can: one printable ASCII character that is neither a letter nor a
// digit, and for the decimal separator not a sign either.
std::string SeparatorProblem(const std::string& value, bool decimal);

// Why a date form such as "dd.mm.yyyy" cannot be used, or empty when it can (then in out).
std::string DateFormatProblem(const std::string& value, DateFormat& out);

// The user's locale (LC_TIME short date, LC_NUMERIC decimal point), as set by
// setlocale(LC_ALL, "") in the program's main().
OutputFormat SystemOutputFormat();

}  // namespace novarik
