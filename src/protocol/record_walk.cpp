// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/record_walk.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "formatting/put_text.hpp"
#include "kiss/kiss_reader.hpp"
#include "protocol/channel_decoder.hpp"
#include "protocol/channel_table.hpp"
#include "protocol/records.hpp"
#include "protocol/run_context.hpp"

namespace novarik {

namespace {

constexpr std::int64_t kFirstRecord = 4;
constexpr std::size_t kLinePrefixLength = 37;
// No line built from one frame is longer: three characters per byte at the most.
constexpr std::size_t kMaxLine = 3 * FrameBuffer::kCapacity + 128;

enum RecordType : std::uint8_t {
    kBeaconRecord = 140,
    kEventOrFileRecord = 120,
    kOtherRecord = 110,
    kTelemetryRecord = 100,
};
constexpr std::uint8_t kEventsSubtype = 30;
constexpr std::uint8_t kFileSubtype = 20;

// Bytes first..last of the frame as hex, each followed by a blank when asked; positions the
// frame does not have (beyond `readable`, its ReadableEnd) are left out. p has room for
// kHexSlack characters more than the text.
[[gnu::always_inline]] inline char* PutHex(char* p, const FrameBuffer& f, std::int64_t readable,
                                           std::int64_t first, std::int64_t last, bool blanks) {
    const std::int64_t end = std::min(last, readable);
    if (!blanks) {
        const std::int64_t from = std::max<std::int64_t>(first, 1);
        if (from > end) return p;
        return PutHexDigits(p, &f.bytes[static_cast<std::size_t>(from)],
                            static_cast<std::size_t>(end - from + 1),
                            f.bytes.size() - static_cast<std::size_t>(from));
    }
    // Two bytes a step: the loop's own count and test cost as much as a byte's block.
    std::int64_t pos = std::max<std::int64_t>(first, 1);
    for (; pos < end; pos += 2)
        p = PutHexByteBlank(PutHexByteBlank(p, f.bytes[pos]), f.bytes[pos + 1]);
    if (pos == end) p = PutHexByteBlank(p, f.bytes[pos]);
    return p;
}

struct ChannelCut {
    std::size_t first;
    std::size_t length;
};

// The channel texts of a telemetry data record's payload, by its length in hex digits (n, of
// the payload's bytes).
std::size_t CutChannels(std::size_t n, const std::uint8_t* data, std::array<ChannelCut, 4>& cuts) {
    auto set = [&cuts](std::initializer_list<ChannelCut> list) {
        std::copy(list.begin(), list.end(), cuts.begin());
        return list.size();
    };
    if (n <= 12) return set({{1, n}});
    if (n == 16) return set({{1, 8}, {9, 8}});
    if (n == 20) {
        const std::int32_t channel = data[0] | data[1] << 8;
        if (channel == 1822 || channel == 1830) return set({{1, 20}});
        return set({{1, 8}, {9, 12}});
    }
    if (n == 40) return set({{1, 8}, {9, 8}, {17, 12}, {29, 12}});
    if (n == 96) return set({{1, 8}, {9, 8}, {17, 12}, {29, 68}});
    return 0;
}

void EmitSample(RunContext& run, const ChannelReading& reading, std::string_view text,
                std::uint64_t seconds, std::uint8_t subtype);
void EmitRecordLine(RunContext& run, RecordKind kind, std::int64_t p, std::int64_t end,
                    std::uint64_t seconds, std::uint8_t subtype);

void WriteTelemetryData(RunContext& run, DateTextCache& dates, std::int64_t readable,
                        std::int64_t p, std::int64_t end, std::uint64_t seconds,
                        std::uint8_t subtype) {
    const FrameBuffer& f = run.Frame();
    // The whole frame but its three leading bytes and the closing FEND, once per such record.
    const std::int64_t dumpEnd = std::min(f.length - 1, readable);
    if (dumpEnd >= kFirstRecord)
        run.WriteDump(&f.bytes[kFirstRecord], static_cast<std::size_t>(dumpEnd - kFirstRecord + 1));

    // The first 37 characters of "[date] [TELEM ] [#sub] ": the blank is cut off.
    // Not cleared: its first 41 characters are written (the date has 19, the subtype's blanks
    // reach 41), more than the block that is copied.
    char prefixText[64];
    char* prefixEnd = PutText(prefixText, "[");
    prefixEnd = dates.Put(prefixEnd, static_cast<std::uint32_t>(seconds));
    prefixEnd = PutText(prefixEnd, "] [TELEM ] [#");
    prefixEnd = PutPaddedDecimal(prefixEnd, subtype, 3);
    prefixEnd = PutText(prefixEnd, "] ");
    const std::string_view prefix(prefixText,
                                  std::min<std::size_t>(prefixEnd - prefixText, kLinePrefixLength));
    // Into a line as one block of a fixed length (every line has room for more): cheaper than a
    // copy of the prefix's own length, once per line.
    constexpr std::size_t kPrefixBlock = 40;
    static_assert(kPrefixBlock >= kLinePrefixLength && kPrefixBlock <= 41);
    auto putPrefix = [&prefixText, n = prefix.size()](char* line) {
        std::memcpy(line, prefixText, kPrefixBlock);
        return line + n;
    };

    // The payload's bytes. Channels are read from them; their hex text is written only where
    // a line or a sample shows it.
    const std::int64_t dataFirst = p + 10;
    const std::int64_t dataLast = std::min(end, readable);
    const std::size_t dataCount =
        dataLast >= dataFirst ? static_cast<std::size_t>(dataLast - dataFirst + 1) : 0;
    const std::size_t dataAt = std::min(static_cast<std::size_t>(dataFirst), f.bytes.size());
    const std::uint8_t* data = f.bytes.data() + dataAt;
    const std::size_t dataReadable = f.bytes.size() - dataAt;
    const char sep = run.Format().decimalSeparator;
    if (2 * dataCount > 96) {
        if (char* line = run.BeginTelemetryLine(prefix.size() + 2 * dataCount + kHexSlack))
            run.EndTelemetryLine(PutHexDigits(putPrefix(line), data, dataCount, dataReadable));
        if (run.WantsRecords())
            EmitRecordLine(run, RecordKind::Telemetry, p, end, seconds, subtype);
        return;
    }
    std::array<ChannelCut, 4> cuts;
    const std::size_t count = CutChannels(2 * dataCount, data, cuts);
    for (std::size_t i = 0; i < count; ++i) {
        // Every cut starts at a byte.
        const std::size_t offset = (cuts[i].first - 1) / 2;
        const std::size_t length = cuts[i].length;
        char hex[96 + kHexSlack];
        auto hexText = [&] {
            return std::string_view(
                hex,
                static_cast<std::size_t>(
                    PutHexDigits(hex, data + offset, length / 2, dataReadable - offset) - hex));
        };
        const bool fromBytes = length >= 4;
        std::string_view text = fromBytes ? std::string_view{} : hexText();
        const ChannelReading reading =
            fromBytes ? ReadChannelBytes(data + offset, length) : ReadChannelText(text);
        if (fromBytes && !HasNumber(*reading.row)) text = hexText();
        // A channel is read once for its line and, when a consumer wants it, its sample.
        char* line = run.BeginTelemetryLine(prefix.size() + length + kChannelTextExtra);
        if (line != nullptr)
            run.EndTelemetryLine(
                PutDecodedChannel(putPrefix(line), reading, text, sep, run.ChannelTexts()));
        if (run.WantsSamples() && run.MayWant(reading.channel) && run.HandsOver(reading))
            EmitSample(run, reading, text, seconds, subtype);
    }
}

void EmitSample(RunContext& run, const ChannelReading& reading, std::string_view text,
                std::uint64_t seconds, std::uint8_t subtype) {
    SampleRecord s;
    s.frame = run.FrameNumber();
    s.time = static_cast<std::uint32_t>(seconds);
    s.subtype = subtype;
    s.channel = reading.channel;
    s.name = reading.row != &kUnknownChannel ? reading.row->name : std::string_view{};
    s.raw = reading.raw;
    if (HasNumber(*reading.row)) {
        s.kind = SampleValue::Number;
        s.value = ChannelValue(reading);
        s.unit = UnitOf(*reading.row);
    } else {
        s.kind = SampleValue::Text;
        s.text = text.size() > 4 ? text.substr(4) : std::string_view{};
    }
    for (RecordSink* sink : run.SampleSinks()) sink->OnSample(s);
}

void EmitRecordLine(RunContext& run, RecordKind kind, std::int64_t p, std::int64_t end,
                    std::uint64_t seconds, std::uint8_t subtype) {
    const FrameBuffer& f = run.Frame();
    RecordLine line;
    line.frame = run.FrameNumber();
    line.time = static_cast<std::uint32_t>(seconds);
    line.kind = kind;
    line.subtype = subtype;
    const std::int64_t last = std::min(end, f.ReadableEnd());
    if (last >= p) line.bytes = {&f.bytes[p], static_cast<std::size_t>(last - p + 1)};
    for (RecordSink* sink : run.RecordSinks()) sink->OnRecordLine(line);
}

}  // namespace

void WalkRecords(RunContext& run) {
    run.AskTelemetryLog();
    const FrameBuffer& f = run.Frame();
    DateTextCache& dates = run.Dates();
    // Read once: the compiler cannot tell that writing a line leaves the frame alone.
    const std::int64_t readable = f.ReadableEnd();
    std::int64_t p = kFirstRecord;
    if (p > readable || f.EndsAt(p)) return;

    for (;;) {
        // The record's head: read straight when the frame holds all of it (nearly always),
        // else position by position, a missing one as 0.
        std::int64_t recordLength = 0;
        std::uint8_t type = 0;
        std::uint8_t subtype = 0;
        std::uint64_t seconds = 0;
        std::uint16_t selector = 0;
        if (p + 9 <= readable) {
            const std::uint8_t* h = &f.bytes[static_cast<std::size_t>(p)];
            recordLength = 2 * (h[0] + 256 * static_cast<std::int64_t>(h[1]));
            type = h[2];
            subtype = h[3];
            seconds = h[4] | std::uint64_t{h[5]} << 8 | std::uint64_t{h[6]} << 16 |
                      std::uint64_t{h[7]} << 24;
            selector = static_cast<std::uint16_t>(h[8] + 256 * h[9]);
        } else {
            recordLength = 2 * (f.At(p) + 256 * static_cast<std::int64_t>(f.At(p + 1)));
            type = f.At(p + 2);
            subtype = f.At(p + 3);
            seconds = ReadLittleEndian(f, p + 4, p + 7);
            selector = static_cast<std::uint16_t>(f.At(p + 8) + 256 * f.At(p + 9));
        }
        const std::int64_t end = p + recordLength - 1;

        // A record of a kind with a line of its own: to the consumers as it is, and "[date] "
        // and the tag into the telemetry log.
        auto begin = [&](RecordKind kind, std::string_view tag) -> char* {
            if (run.WantsRecords()) EmitRecordLine(run, kind, p, end, seconds, subtype);
            char* line = run.BeginTelemetryLine(kMaxLine);
            if (line == nullptr) return nullptr;
            *line++ = '[';
            line = dates.Put(line, static_cast<std::uint32_t>(seconds));
            return PutText(PutText(line, "] "), tag);
        };
        if (type == kBeaconRecord) {
            if (char* line = begin(RecordKind::Beacon, "[BEACON] ")) {
                const std::int64_t last = std::min(p + 20, readable);
                if (last >= p + 8) {
                    std::memcpy(line, &f.bytes[p + 8], static_cast<std::size_t>(last - p - 7));
                    line += last - p - 7;
                }
                line = PutText(line, "  ");
                run.EndTelemetryLine(PutHex(line, f, readable, p + 21, end, false));
            }
        } else if (type == kEventOrFileRecord && subtype == kEventsSubtype) {
            if (char* line = begin(RecordKind::Events, "[EVENTS] ")) {
                line = PutHex(line, f, readable, p + 8, p + 9, true);
                *line++ = '[';
                line = run.EventDates().Put(
                    line, static_cast<std::uint32_t>(ReadLittleEndian(f, p + 10, p + 13)));
                line = PutText(line, "] ");
                run.EndTelemetryLine(PutHex(line, f, readable, p + 14, end, true));
            }
        } else if (type == kEventOrFileRecord && subtype == kFileSubtype) {
            if (char* line = begin(RecordKind::File, "[FILE] "))
                run.EndTelemetryLine(PutHex(line, f, readable, p + 8, end, true));
        } else if (type == kOtherRecord) {
            if (char* line = begin(RecordKind::Other, "[UNKNOW] "))
                run.EndTelemetryLine(PutHex(line, f, readable, p + 2, end, true));
        } else if (type == kTelemetryRecord && selector == 0) {
            if (char* line = begin(RecordKind::Telemetry, "[TELEM ] [#")) {
                line = PutPaddedDecimal(line, subtype, 3);
                line = PutText(line, "] [0] ");
                run.EndTelemetryLine(PutHex(line, f, readable, p + 10, end, false));
            }
        } else if (type == kTelemetryRecord && selector == 1) {
            WriteTelemetryData(run, dates, readable, p, end, seconds, subtype);
        }

        // A record of length 0 would never move on.
        if (recordLength == 0) return;
        p += recordLength;
        if (p > readable || f.EndsAt(p)) return;
    }
}

}  // namespace novarik
