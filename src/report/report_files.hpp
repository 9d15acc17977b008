// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

namespace novarik {

// Output names of a log: the path up to the first "." of its file name (NAME.txt, NAME.tlm,
// NAME.bin).
std::string BaseNameOf(const std::string& logPath);

// The report's first lines for a log: title, rule, the log as it was named, a blank line.
std::vector<std::string> ReportHeadLines(const std::string& logPath);
// The telemetry log's: the log as it was named.
std::vector<std::string> TelemetryLogHeadLines(const std::string& logPath);

// The log that an earlier run made this log's outputs from, as their report names it, when
// that is another log; empty otherwise (no report, or this log's own).
std::string OtherLogOfOutputs(const std::string& log);

}  // namespace novarik
