// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/pass_export.hpp"

#include <charconv>

#include "formatting/append_buffer.hpp"
#include "formatting/date_text.hpp"
#include "formatting/number_text.hpp"
#include "formatting/put_text.hpp"

namespace novarik {

namespace {

// Formats beacon and sample records as table rows and writes each row as its record arrives.
// BeaconCells and SampleCells turn a record into typed cells, TableWriter joins them into one CSV
// or JSON line, and PassExport passes that line through line_ to the right file. Text cells are
// views, many of them into RowTexts, so a row must be appended before the next record refills
// those texts. Begin has to run before the first record, since it sets both file pointers.
bool CsvNeedsQuotes(std::string_view t) {
    return t.find_first_of(",\"\r\n") != std::string_view::npos;
}

// A spreadsheet takes a cell that starts with one of these for a formula; text from the air
// or from a user must never run as one, so such a cell gets a ' in front (numbers are written
// as numbers and never get here).
bool LooksLikeFormula(std::string_view t) {
    return !t.empty() && std::string_view("=+-@\t\r").find(t.front()) != std::string_view::npos;
}

// The apostrophe goes inside the quotes, where it is part of the cell's text, and inner quotes are
// doubled: =A1,"x" comes out as "'=A1,""x""".
void AppendCsvText(std::string& out, std::string_view t) {
    const bool formula = LooksLikeFormula(t);
    if (!CsvNeedsQuotes(t)) {
        if (formula) out.push_back('\'');
        out += t;
        return;
    }
    out.push_back('"');
    if (formula) out.push_back('\'');
    for (char c : t) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void AppendInteger(std::string& out, std::int64_t v) {
    // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of
    // room and its error code is not looked at.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

// Copies runs of plain characters in one go and stops only at those that need an escape. For a"b
// the quote at index 1 flushes "a", writes \" and moves plain to 2; the append after the loop then
// brings "b". Bytes from 0x80 up pass unchanged, so the result is UTF-8 only if the input is.
void AppendJsonText(std::string& out, std::string_view t) {
    out.push_back('"');
    std::size_t plain = 0;  // start of the run of characters that need no escape
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Where char is signed, a byte from 0x80 up would compare as negative and be escaped as a
        // control character.
        const auto u = static_cast<unsigned char>(t[i]);
        if (u >= 0x20 && t[i] != '"' && t[i] != '\\') continue;
        out.append(t, plain, i - plain);
        plain = i + 1;
        if (u >= 0x20) {
            out.push_back('\\');
            out.push_back(t[i]);
        } else {
            out += "\\u00";
            AppendLowerHexByte(out, u);
        }
    }
    out.append(t, plain, t.size() - plain);
    out.push_back('"');
}

void AppendNumber(std::string& out, double v) {
    char buf[kNumberTextRoom];
    out.append(buf, PutValueText(buf, v));
}

std::string EscapedBytes(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // Doubling the backslash keeps the text unambiguous: a \x41 that was sent as four
        // characters comes out as \\x41 and cannot be taken for an escaped byte.
        if (c == '\\') {
            out += "\\\\";
        } else if (u >= 0x20 && u < 0x7F) {
            out.push_back(c);
        } else {
            // Four characters of \xNN and the terminating NUL that snprintf adds.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        }
    }
    return out;
}

std::string HexBytes(std::string_view bytes) {
    // Sized in full beforehand because PutHexByte writes through a bare pointer, two digits per
    // byte.
    std::string out(2 * bytes.size(), '0');
    char* p = out.data();
    for (char c : bytes) p = PutHexByte(p, static_cast<std::uint8_t>(c));
    return out;
}

void TableWriter::AppendHeader(std::string& out) const {
    if (format_ != ExportFormat::Csv) return;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) out.push_back(',');
        // Names go out without quoting, so a column name must hold no comma, quote or line break.
        out += columns_[i].name;
    }
    out.push_back('\n');
}

// Appends to out without clearing it. Cells are matched to columns by position, and JSON takes its
// keys from columns_, so there must be no more cells than columns.
void TableWriter::AppendRow(std::string& out, std::span<const ExportCell> cells) const {
    const bool csv = format_ == ExportFormat::Csv;
    if (!csv) out.push_back('{');
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (!csv) {
            AppendJsonText(out, columns_[i].name);
            out.push_back(':');
        }
        const ExportCell& c = cells[i];
        switch (c.kind) {
            case ExportCell::Null:
                // In CSV a null cell writes nothing between its commas, which keeps the later
                // cells in their columns.
                if (!csv) out += "null";
                break;
            case ExportCell::Integer:
                AppendInteger(out, c.integer);
                break;
            case ExportCell::Real:
                AppendNumber(out, c.real);
                break;
            case ExportCell::Text:
                // An empty cell is null in JSON Lines, whatever its kind.
                if (csv)
                    AppendCsvText(out, c.text);
                else if (c.text.empty())
                    out += "null";
                else
                    AppendJsonText(out, c.text);
                break;
        }
    }
    if (!csv) out.push_back('}');
    out.push_back('\n');
}

std::array<ExportCell, kBeaconColumns.size()> BeaconCells(const BeaconRecord& b,
                                                          std::uint64_t offset, RowTexts& t) {
    const BeaconEntry& e = *b.entry;
    char time[kIsoTimeLength];
    t.time.assign(time, PutIsoTime(time, b.time));
    t.key = e.Key;
    t.characters = EscapedBytes(b.characters);
    t.charactersHex = HexBytes(b.characters);
    using C = ExportCell;
    auto i = [](std::int64_t v) { return C::Int(v); };
    std::array<ExportCell, kBeaconColumns.size()> cells{C::Str(t.time),
                                                        i(static_cast<std::int64_t>(b.number)),
                                                        i(static_cast<std::int64_t>(b.frame)),
                                                        i(static_cast<std::int64_t>(offset)),
                                                        i(b.layout),
                                                        C::Str(t.key),
                                                        C::Str(t.characters),
                                                        C::Str(t.charactersHex)};
    // The cells above must match kBeaconHeadColumns in number and order: the fields start right
    // after that count, whatever was filled in. After the loop, at stands on the last slot, which
    // belongs to the short column.
    std::size_t at = kBeaconHeadColumns.size();
    for (const BeaconField& f : kBeaconFields) {
        const double v = f.value(e);
        // Field values come as double; those marked integer are cast back so that they print as
        // whole numbers.
        cells[at++] = b.isShort ? C{} : f.integer ? i(static_cast<std::int64_t>(v)) : C::Num(v);
    }
    cells[at] = i(b.isShort ? 1 : 0);
    return cells;
}

std::array<ExportCell, kSampleColumns.size()> SampleCells(const SampleRecord& s, RowTexts& t) {
    // The same time for every sample of a record: written once.
    if (s.time != t.timeOf || t.time.empty()) {
        char time[kIsoTimeLength];
        t.time.assign(time, PutIsoTime(time, s.time));
        t.timeOf = s.time;
    }
    using C = ExportCell;
    // A sample fills either raw and value or text, and the other side stays null, so a reader can
    // tell a missing number from a reading of 0.
    const bool number = s.kind == SampleValue::Number;
    return {C::Str(t.time),
            C::Int(static_cast<std::int64_t>(s.frame)),
            C::Int(s.subtype),
            C::Int(s.channel),
            C::Str(s.name),
            number ? C::Int(s.raw) : C{},
            number ? C::Num(s.value) : C{},
            C::Str(s.unit),
            number ? C{} : C::Str(s.text)};
}

std::string_view ExportExtension(ExportFormat format) {
    return format == ExportFormat::Csv ? ".csv" : ".jsonl";
}

PassExport::PassExport(ExportFormat format)
    : format_(format), beacons_(format, kBeaconColumns), samples_(format, kSampleColumns) {}

std::vector<std::string> PassExport::OutputSuffixes() const {
    const std::string ext(ExportExtension(format_));
    // Begin takes its files by position, so this order, beacons before samples, must stay the same
    // as there.
    return {".beacons" + ext, ".samples" + ext};
}

void PassExport::Begin(const RunStart&, std::span<AppendBuffer* const> files) {
    beaconFile_ = files[0];
    sampleFile_ = files[1];
    line_.clear();
    beacons_.AppendHeader(line_);
    Write(*beaconFile_);
    samples_.AppendHeader(line_);
    Write(*sampleFile_);
}

void PassExport::Write(AppendBuffer& file) {
    if (line_.empty()) return;  // JSON Lines have no header row
    char* p = file.Reserve(line_.size());
    file.Commit(PutText(p, line_));
    // AppendRow only appends, so a line left here would be written again in front of the next row,
    // perhaps into the other file.
    line_.clear();
}

void PassExport::OnBeacon(const BeaconRecord& b) {
    // The offset is the one OnFrame stored last, so a beacon's frame must be reported before the
    // beacon itself.
    beacons_.AppendRow(line_, BeaconCells(b, frameOffset_, texts_));
    Write(*beaconFile_);
}

void PassExport::OnSample(const SampleRecord& s) {
    ++samples;
    samples_.AppendRow(line_, SampleCells(s, texts_));
    Write(*sampleFile_);
}

}  // namespace novarik
