// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/query_output.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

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
            // to_chars writes no terminating zero, so the text is cut at the pointer it returns.
            return std::string(buf, std::to_chars(buf, buf + sizeof buf, c.integer).ptr);
        case ExportCell::Real:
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
    // The header goes out on construction, so a CSV answer without rows still has its header line.
    if (format_ == QueryFormat::Csv) {
        writer_.AppendHeader(line_);
        Put(line_);
        line_.clear();
    }
    if (format_ == QueryFormat::Table) {
        // The column names are held as the first row and start the widths, so a column is at least
        // as wide as its name.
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
        Put(line_);
        line_.clear();
        return;
    }
    std::vector<std::string> row;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        row.push_back(CellText(cells[i]));
        if (!widthsFixed_) widths_[i] = std::max(widths_[i], row.back().size());
    }
    held_.push_back(std::move(row));
    // The header counts in held_, so the 1000th data row makes 1001 and fixes the widths. From
    // then on each row is printed as it comes.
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
            // A 5-character cell in a column of 8 gets 3 + 2 spaces. A later cell of 12 gets just
            // the 2, as the min keeps the unsigned subtraction from wrapping. The last column gets
            // no trailing spaces.
            if (i + 1 < row.size())
                line_.append(widths_[i] - std::min(widths_[i], row[i].size()) + 2, ' ');
        }
        line_.push_back('\n');
        Put(line_);
    }
    held_.clear();
}

void QueryPrinter::Put(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() && error_ == 0)
        error_ = errno != 0 ? errno : EIO;
}

bool QueryPrinter::Finish() {
    // A table of fewer than 1000 rows is printed only here, even if it is just the header.
    if (format_ == QueryFormat::Table) PrintTableRows();
    if (std::fflush(out_) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
    if (std::ferror(out_) && error_ == 0) error_ = EIO;
    return error_ == 0;
}

}  // namespace novarik
