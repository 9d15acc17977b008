/*
 * Turns the records of one frame into telemetry log lines and copies frames with telemetry data
 * into the dump. WalkRecords steps from record to record by the length each one states, and picks
 * the line's layout from the type, subtype and selector bytes. Most kinds build one line that the
 * loop appends, while telemetry data goes to WriteTelemetryData, which cuts the payload into
 * channels and appends a line for each. Frame positions count from 1, and the hex output leaves
 * out positions beyond the readable end.
 */
#include "decoding/record_walk.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "decoding/channel_decoder.hpp"
#include "decoding/kiss_reader.hpp"
#include "decoding/run_context.hpp"
#include "formatting/date_text.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"

namespace novarik {

namespace {

constexpr std::int64_t kFirstRecord = 4;
// A date of 19 characters makes the prefix 38 long, so this cut drops its closing blank; a shorter
// date keeps it.
constexpr std::size_t kLinePrefixLength = 37;

enum RecordType : std::uint8_t {
    kBeaconRecord = 140,
    kEventOrFileRecord = 120,
    kOtherRecord = 110,
    kTelemetryRecord = 100,
};
// Subtypes count only for type 120; with another subtype such a record writes no line.
constexpr std::uint8_t kEventsSubtype = 30;
constexpr std::uint8_t kFileSubtype = 20;

// Bytes first..last of the frame as hex; positions the frame does not have are left out.
void AppendHex(std::string& out, const FrameBuffer& f, std::int64_t first, std::int64_t last,
               bool blanks) {
    // Clamping both ends makes a range with last before first, as in a record of length 0, append
    // nothing.
    const std::int64_t end = std::min(last, f.ReadableEnd());
    for (std::int64_t pos = std::max<std::int64_t>(first, 1); pos <= end; ++pos) {
        AppendHexByte(out, f.bytes[pos]);
        if (blanks) out.push_back(' ');
    }
}

void AppendDate(std::string& out, std::uint64_t seconds, const DateFormat& format) {
    AppendDateText(out, UnixSecondsToDate(static_cast<std::uint32_t>(seconds)), format);
}

// "[<date>] <tag>"
std::string LineStart(std::uint64_t seconds, const DateFormat& format, std::string_view tag) {
    std::string line = "[";
    AppendDate(line, seconds, format);
    line += "] ";
    line += tag;
    return line;
}

// A piece of the hex text; first counts from 1, so the user subtracts 1 for substr.
struct ChannelCut {
    std::size_t first;
    std::size_t length;
};

// The channel texts of a telemetry data record's payload, by its length in hex digits.
std::vector<ChannelCut> CutChannels(const std::string& dataHex) {
    // Lengths are in digits, two to a byte. A length not listed gives no pieces, and so no lines.
    const std::size_t n = dataHex.size();
    if (n <= 12) return {{1, n}};
    if (n == 16) return {{1, 8}, {9, 8}};
    if (n == 20) {
        // The channel number is stored low byte first: digits "1E07" are swapped to "071E", which
        // is 1822, and the 20 digits then stay one piece.
        const std::int32_t channel = ParseHexText(dataHex.substr(2, 2) + dataHex.substr(0, 2));
        if (channel == 1822 || channel == 1830) return {{1, 20}};
        return {{1, 8}, {9, 12}};
    }
    if (n == 40) return {{1, 8}, {9, 8}, {17, 12}, {29, 12}};
    if (n == 96) return {{1, 8}, {9, 8}, {17, 12}, {29, 68}};
    return {};
}

void WriteTelemetryData(RunContext& run, std::int64_t p, std::int64_t end, std::uint8_t subtype,
                        const std::string& date) {
    const FrameBuffer& f = run.Frame();
    // The whole frame but its three leading bytes and the closing FEND, once per such record.
    const std::int64_t dumpEnd = std::min(f.length - 1, f.ReadableEnd());
    // The check also keeps a negative size out of the cast. With 50 readable bytes, positions 4 to
    // 49 are written, 46 bytes.
    if (dumpEnd >= kFirstRecord)
        run.WriteDump(&f.bytes[kFirstRecord], static_cast<std::size_t>(dumpEnd - kFirstRecord + 1));

    std::string prefix = "[" + date + "] [TELEM ] [#" +
                         PadRight(DecimalText(static_cast<std::int64_t>(subtype)), 3) + "] ";
    prefix.resize(std::min(prefix.size(), kLinePrefixLength));

    std::string dataHex;
    AppendHex(dataHex, f, p + 10, end, false);
    // More than 48 payload bytes are logged undecoded, as one line of hex.
    if (dataHex.size() > 96) {
        run.AppendTelemetryLine(prefix + dataHex);
        return;
    }
    for (const ChannelCut& cut : CutChannels(dataHex)) {
        run.AppendTelemetryLine(
            prefix + DecodeChannel(std::string_view(dataHex).substr(cut.first - 1, cut.length),
                                   run.Format().decimalSeparator));
    }
}

}  // namespace

void WalkRecords(RunContext& run) {
    const FrameBuffer& f = run.Frame();
    const DateFormat& dateFormat = run.Format().date;
    std::int64_t p = kFirstRecord;
    if (!f.CanRead(p) || f.bytes[p] == kFend) return;

    for (;;) {
        // The length field counts 16-bit words, low byte first, and covers the whole record: bytes
        // 16 and 0 give 32 bytes, so a record at 4 ends at 35 and the next starts at 36.
        const std::int64_t recordLength =
            2 * (f.At(p) + 256 * static_cast<std::int64_t>(f.At(p + 1)));
        const std::uint8_t type = f.At(p + 2);
        const std::uint8_t subtype = f.At(p + 3);
        const std::uint64_t seconds = ReadLittleEndian(f, p + 4, p + 7);
        const std::uint16_t selector = static_cast<std::uint16_t>(f.At(p + 8) + 256 * f.At(p + 9));
        const std::int64_t end = p + recordLength - 1;

        std::string line;
        if (type == kBeaconRecord) {
            line = LineStart(seconds, dateFormat, "[BEACON] ");
            // The character field is copied as it is, up to 13 bytes, before the rest follows as
            // hex.
            for (std::int64_t pos = p + 8; pos <= p + 20; ++pos)
                if (f.CanRead(pos)) line.push_back(static_cast<char>(f.bytes[pos]));
            line += "  ";
            AppendHex(line, f, p + 21, end, false);
        } else if (type == kEventOrFileRecord && subtype == kEventsSubtype) {
            line = LineStart(seconds, dateFormat, "[EVENTS] ");
            AppendHex(line, f, p + 8, p + 9, true);
            line += "[";
            AppendDate(line, ReadLittleEndian(f, p + 10, p + 13), dateFormat);
            line += "] ";
            AppendHex(line, f, p + 14, end, true);
        } else if (type == kEventOrFileRecord && subtype == kFileSubtype) {
            line = LineStart(seconds, dateFormat, "[FILE] ");
            AppendHex(line, f, p + 8, end, true);
        } else if (type == kOtherRecord) {
            line = LineStart(seconds, dateFormat, "[UNKNOW] ");
            AppendHex(line, f, p + 2, end, true);
        } else if (type == kTelemetryRecord && selector == 0) {
            line = LineStart(seconds, dateFormat, "[TELEM ] [#");
            line += PadRight(DecimalText(static_cast<std::int64_t>(subtype)), 3);
            line += "] [0] ";
            AppendHex(line, f, p + 10, end, false);
        } else if (type == kTelemetryRecord && selector == 1) {
            // This call appends its own lines, so line stays empty and nothing is added below.
            // Selectors other than 0 and 1 write nothing.
            WriteTelemetryData(
                run, p, end, subtype,
                DateText(UnixSecondsToDate(static_cast<std::uint32_t>(seconds)), dateFormat));
        }
        if (!line.empty()) run.AppendTelemetryLine(line);

        // A record of length 0 would never move on.
        if (recordLength == 0) return;
        // The step is at least 2, so the walk ends at a FEND in a record's first position or past
        // the readable bytes.
        p += recordLength;
        if (!f.CanRead(p) || f.bytes[p] == kFend) return;
    }
}

}  // namespace novarik
