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
    if (format_ == QueryFormat::Csv) {
        writer_.AppendHeader(line_);
        Put(line_);
        line_.clear();
    }
    if (format_ == QueryFormat::Table) {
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
    if (format_ == QueryFormat::Table) PrintTableRows();
    if (std::fflush(out_) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
    if (std::ferror(out_) && error_ == 0) error_ = EIO;
    return error_ == 0;
}

bool ParseTime(const std::string& text, std::uint32_t& seconds) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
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
    const std::int64_t t = days * 86400 + h * 3600 + mi * 60 + s;
    if (t < 0 || t > UINT32_MAX) return false;
    seconds = static_cast<std::uint32_t>(t);
    return true;
}

}  // namespace novarik
