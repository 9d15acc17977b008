/*
 * Prints query results as CSV, JSON Lines or an aligned table, and reads times given on input. CSV
 * and JSON rows go straight to the output, while table rows are held until column widths are
 * settled. Finish must therefore follow the last row, or a short table is never printed.
 */
#include "archive/query_output.hpp"

#include <algorithm>
#include <charconv>

namespace novarik {

namespace {
// A table shows its first rows with widths taken from them; later rows keep those widths.
constexpr std::size_t kTableRowsMeasured = 1000;

std::string CellText(const ExportCell& c) {
    char buf[64];
    switch (c.kind) {
        case ExportCell::Null:
            return "";
        case ExportCell::Integer:
            return std::string(buf, std::to_chars(buf, buf + sizeof buf, c.integer).ptr);
        case ExportCell::Real:
            // Seven significant digits: 12.3456789 is shown as 12.34568.
            std::snprintf(buf, sizeof buf, "%.7g", c.real);
            return buf;
        case ExportCell::Text:
            return std::string(c.text);
    }
    return "";
}
}  // namespace

QueryPrinter::QueryPrinter(QueryFormat format, std::span<const ExportColumn> columns,
                           std::FILE* out)
    : format_(format),
      columns_(columns),
      out_(out),
      writer_(format == QueryFormat::Jsonl ? ExportFormat::Jsonl : ExportFormat::Csv, columns) {
    if (format_ == QueryFormat::Csv) {
        writer_.AppendHeader(line_);
        std::fwrite(line_.data(), 1, line_.size(), out_);
        line_.clear();
    }
    if (format_ == QueryFormat::Table) {
        // The column names are held as the first row, so they take part in the widths and print
        // with the rest.
        held_.emplace_back();
        for (const ExportColumn& c : columns_) {
            held_.back().emplace_back(c.name);
            widths_.push_back(c.name.size());
        }
    }
}

void QueryPrinter::Row(std::span<const ExportCell> cells) {
    if (format_ != QueryFormat::Table) {
        writer_.AppendRow(line_, cells);
        std::fwrite(line_.data(), 1, line_.size(), out_);
        line_.clear();
        return;
    }
    std::vector<std::string> row;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        row.push_back(CellText(cells[i]));
        if (!widthsFixed_) widths_[i] = std::max(widths_[i], row.back().size());
    }
    held_.push_back(std::move(row));
    // The header counts among the held rows, so the 1000th data row fixes the widths. From then on
    // each row is printed as it comes.
    if (widthsFixed_ || held_.size() > kTableRowsMeasured) {
        widthsFixed_ = true;
        PrintTableRows();
    }
}

void QueryPrinter::PrintTableRows() {
    for (const auto& row : held_) {
        line_.clear();
        for (std::size_t i = 0; i < row.size(); ++i) {
            line_ += row[i];
            // Taking the smaller size keeps the unsigned subtraction from wrapping when a later
            // cell is too wide. At width 5, a cell of 3 gets 4 blanks and one of 8 gets 2.
            if (i + 1 < row.size()) line_.append(widths_[i] - std::min(widths_[i], row[i].size()) + 2, ' ');
        }
        line_.push_back('\n');
        std::fwrite(line_.data(), 1, line_.size(), out_);
    }
    held_.clear();
}

bool QueryPrinter::Finish() {
    if (format_ == QueryFormat::Table) PrintTableRows();
    // The stream's error flag persists, so this also reports earlier failed writes.
    return std::fflush(out_) == 0 && !std::ferror(out_);
}

bool ParseTime(const std::string& text, std::uint32_t& seconds) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Text made only of digits is Unix seconds, so 1970 means that many seconds and not a year.
    if (ec == std::errc() && end == text.data() + text.size()) {
        if (n > UINT32_MAX) return false;
        seconds = static_cast<std::uint32_t>(n);
        return true;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    const int got = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi,
                                &s, &tail);
    // The exact length enforces zero padding and nothing trailing: 2024-5-1 also yields three
    // numbers but is refused.
    const bool dateOnly = got == 3 && text.size() == 10;
    const bool full = got == 7 && tail == 'Z' && text.size() == 20;
    if (!dateOnly && !full) return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || y < 1970)
        return false;
    // Days from civil (H. Hinnant).
    const int yy = y - (mo <= 2);
    const int era = yy / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    // The year is counted from March, which puts the leap day last; 1 March gives 0.
    const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 - 719468 gives day 0.
    const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
    const std::int64_t t = days * 86400 + h * 3600 + mi * 60 + s;
    if (t < 0 || t > UINT32_MAX) return false;
    seconds = static_cast<std::uint32_t>(t);
    return true;
}

}  // namespace novarik
