// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// CSV and JSON Lines of a decoded pass, for spreadsheets, pandas, databases and the like:
// one row per beacon frame (NAME.beacons.*) and one per channel sample (NAME.samples.*).
// Whatever the user's locale: UTC times in ISO 8601, "." before fractions, values in full
// precision, UTF-8, LF line ends; CSV as RFC 4180 with a header row.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formatting/date_text.hpp"
#include "protocol/beacon.hpp"
#include "protocol/records.hpp"

namespace novarik {

enum class ExportFormat { Csv, Jsonl };

struct ExportColumn {
    std::string_view name;
    std::string_view unit;  // of a number column, empty otherwise
};

// clang-format off
// The columns that say which beacon a row is, then every beacon field.
inline constexpr std::array kBeaconHeadColumns = {
    ExportColumn{"time", ""},                 // satellite time, UTC
    ExportColumn{"beacon", ""},               // the report's "Frame #"
    ExportColumn{"frame", ""},                // the frame's number among all frames of the log
    ExportColumn{"offset", ""},               // byte offset of the frame in the log
    ExportColumn{"layout", ""},               // 21 or 22; other layouts carry no fields
    ExportColumn{"key", ""},                  // "8C 00": beacon type and mode byte
    ExportColumn{"ascii_header", ""},         // the character field, non-printing bytes as \xNN
    ExportColumn{"ascii_header_hex", ""},     // the same bytes in hex
};
// Last, after the fields: 1 for a frame that ends before its layout's last word, whose fields
// are left empty (its report entry reads what bytes it has; they are no measurement).
inline constexpr ExportColumn kBeaconShortColumn{"short", ""};
inline constexpr auto kBeaconColumns = [] {
    std::array<ExportColumn, kBeaconHeadColumns.size() + kBeaconFields.size() + 1> columns{};
    std::size_t i = 0;
    for (const ExportColumn& c : kBeaconHeadColumns) columns[i++] = c;
    for (const BeaconField& f : kBeaconFields) columns[i++] = ExportColumn{f.name, f.unit};
    columns[i] = kBeaconShortColumn;
    return columns;
}();

inline constexpr std::array kSampleColumns = {
    ExportColumn{"time", ""},     // the record's time, UTC
    ExportColumn{"frame", ""},    // the frame's number among all frames of the log
    ExportColumn{"subtype", ""},  // the telemetry record's subtype
    ExportColumn{"channel", ""},
    ExportColumn{"name", ""},     // empty for a channel without a known name
    ExportColumn{"raw", ""},      // the raw reading; empty where the value is a text
    ExportColumn{"value", ""},    // in the unit of the next column, full precision
    ExportColumn{"unit", ""},     // V, A, C or empty
    ExportColumn{"text", ""},     // the bytes in hex, for channels whose value is no number
};

// The points of a plot: one row per point of each series shown.
inline constexpr std::array kPointColumns = {
    ExportColumn{"time", ""},   // UTC
    ExportColumn{"name", ""},   // the channel or beacon field
    ExportColumn{"value", ""},  // in the unit of the next column, full precision
    ExportColumn{"unit", ""},
};
// clang-format on

// One cell of a row.
struct ExportCell {
    enum Kind : std::uint8_t { Null, Integer, Real, Text } kind = Null;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string_view text;

    static ExportCell Int(std::int64_t v) { return {Integer, v, 0.0, {}}; }
    static ExportCell Num(double v) { return {Real, 0, v, {}}; }
    static ExportCell Str(std::string_view v) { return {Text, 0, 0.0, v}; }
};

// The value to 12 significant digits, as the shortest text that has them ("12.7533917",
// "0.1", "-8.0133084").
void AppendNumber(std::string& out, double v);
// A JSON string with its quotes: '"', '\\' and control characters escaped.
void AppendJsonText(std::string& out, std::string_view t);
// Printable ASCII as it is (a backslash doubled), every other byte as \xNN.
std::string EscapedBytes(std::string_view bytes);
std::string HexBytes(std::string_view bytes);

// Writes rows of one table in one format into a buffer, for a file or a test.
class TableWriter {
  public:
    TableWriter(ExportFormat format, std::span<const ExportColumn> columns)
        : format_(format), columns_(columns) {}
    // The header row (CSV only; empty for JSON Lines).
    void AppendHeader(std::string& out) const;
    void AppendRow(std::string& out, std::span<const ExportCell> cells) const;

  private:
    ExportFormat format_;
    std::span<const ExportColumn> columns_;
};

// Room for the texts that a row's cells point into.
struct RowTexts {
    std::string time, key, characters, charactersHex;
    std::uint32_t timeOf = 0;  // the time that `time` shows
};
// The cells of a beacon's and a sample's row.
std::array<ExportCell, kBeaconColumns.size()> BeaconCells(const BeaconRecord& b,
                                                          std::uint64_t offset, RowTexts& texts);
std::array<ExportCell, kSampleColumns.size()> SampleCells(const SampleRecord& s,
                                                          RowTexts& texts);

// Feeds on a run and writes NAME.beacons.EXT and NAME.samples.EXT.
class PassExport final : public RecordSink {
  public:
    explicit PassExport(ExportFormat format);

    std::vector<std::string> OutputSuffixes() const override;
    void Begin(const RunStart&, std::span<AppendBuffer* const> files) override;
    void OnFrame(const FrameRecord& f) override { frameOffset_ = f.offset; }
    void OnBeacon(const BeaconRecord& b) override;
    void OnSample(const SampleRecord& s) override;
    // The sample rows handed to the file.
    std::uint64_t Samples() const { return samples; }

  private:
    void Write(AppendBuffer& file);

    std::uint64_t samples = 0;
    ExportFormat format_;
    TableWriter beacons_, samples_;
    AppendBuffer* beaconFile_ = nullptr;
    AppendBuffer* sampleFile_ = nullptr;
    std::uint64_t frameOffset_ = 0;
    std::string line_;
    RowTexts texts_;
};

// ".csv" or ".jsonl".
std::string_view ExportExtension(ExportFormat format);

}  // namespace novarik
