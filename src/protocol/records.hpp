// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The decoded pass as data: what a run hands to its consumers (exports, the archive, live
// views) next to the text outputs. Every number here is the one the text outputs print,
// before it is turned into text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiss/frame_buffer.hpp"
#include "protocol/beacon.hpp"

namespace novarik {

class AppendBuffer;

// A frame more than this after the one before it starts a new pass of the station.
inline constexpr std::int64_t kPassGapSeconds = 20 * 60;

// What a pass is, in one place for the archive, the explorer and the limits: a time more than
// kPassGapSeconds away from the one heard before it (later or earlier) begins another pass;
// any other, an equal time too, belongs to the pass of the one before.
constexpr bool BeginsAnotherPass(std::int64_t before, std::int64_t time) {
    return time - before > kPassGapSeconds || before - time > kPassGapSeconds;
}

// A pass as its times come: the earliest and latest of them, and the one heard last, which
// the next is measured from.
struct PassSpan {
    std::int64_t start = 0, end = 0, last = 0;

    // Takes the next time of the pass; false (and nothing taken) when it begins another.
    constexpr bool Take(std::int64_t time) {
        if (BeginsAnotherPass(last, time)) return false;
        start = time < start ? time : start;
        end = time > end ? time : end;
        last = time;
        return true;
    }
    static constexpr PassSpan At(std::int64_t time) { return {time, time, time}; }
};

// One KISS frame of the log, as received (unstuffed).
struct FrameRecord {
    std::uint64_t number = 0;  // 1 for the log's first frame
    std::uint64_t offset = 0;  // byte offset of its first byte (the KISS command byte) in the log
    std::int64_t length = 0;   // bytes up to and with the closing FEND; may exceed bytes.size()
    std::span<const std::uint8_t> bytes;  // what the frame buffer holds: at most 512 bytes
    bool recordsFrame = false;            // its records are walked
    bool beaconFrame = false;             // it is decoded as a beacon
    bool cutShort = false;                // the log ended inside it: no closing FEND

    // The frame as sent: its bytes without the closing FEND (the KISS command byte first).
    std::span<const std::uint8_t> Sent() const { return WithoutFrameEnd(bytes, length); }
};

// A frame as the archive stores and every count shows it: one the decoder reads (records or a
// beacon), whole.
inline bool CountedAsFrame(const FrameRecord& f) {
    return (f.recordsFrame || f.beaconFrame) && !f.cutShort;
}

// A beacon frame with every field of its report entry.
struct BeaconRecord {
    std::uint64_t number = 0;  // the report's "Frame #"
    std::uint64_t frame = 0;   // FrameRecord::number
    std::uint32_t time = 0;    // satellite time, seconds since 1970 (UTC)
    std::uint8_t layout = 0;   // the layout byte; only 21 and 22 have fields
    bool knownLayout = false;
    // The frame ends before its layout's last word (cut off, or the log ended inside it): its
    // report entry reads it as the report reads any frame, but it holds no measurement.
    bool isShort = false;
    std::uint8_t beaconType = 0;  // the key: type byte and mode byte
    std::uint8_t mode = 0;
    std::string_view characters;  // the character field as the report shows it (bytes)
    // The frame's, as FrameRecord::bytes; empty for a beacon read back from an archive.
    std::span<const std::uint8_t> bytes;
    // Every field's value is read from the entry (BatteryVoltage(*entry), kBeaconFields).
    const BeaconEntry* entry = nullptr;
};

// A beacon's values in the order of kBeaconFields.
inline std::array<double, kBeaconValueCount> BeaconFieldValues(const BeaconRecord& b) {
    std::array<double, kBeaconValueCount> values{};
    for (std::size_t i = 0; i < kBeaconFields.size(); ++i)
        values[i] = kBeaconFields[i].value(*b.entry);
    return values;
}

// A beacon record kept past the call that handed it over (a relay to another thread, a chunk's
// records until it is retired): it holds what the record points to. Keep assigns in place, so
// a slot used again keeps its memory.
struct KeptBeacon {
    BeaconRecord record;
    BeaconEntry entry;
    std::string characters;
    std::vector<std::uint8_t> bytes;

    void Keep(const BeaconRecord& b) {
        record = b;
        entry = *b.entry;
        characters.assign(b.characters);
        bytes.assign(b.bytes.begin(), b.bytes.end());
        Record();
    }
    // The record, pointing at what this holds (again after a copy or a move).
    const BeaconRecord& Record() {
        record.entry = &entry;
        record.characters = characters;
        record.bytes = bytes;
        return record;
    }
};

// What a channel's value is.
enum class SampleValue : std::uint8_t {
    Number,  // value (and raw) are numbers
    Text,    // only a text (exception records, 68-byte blocks)
};

// One channel sample of a telemetry data record.
struct SampleRecord {
    std::uint64_t frame = 0;
    std::uint32_t time = 0;
    std::uint8_t subtype = 0;
    std::int32_t channel = 0;
    std::string_view name;  // empty for a channel without a known name
    SampleValue kind = SampleValue::Number;
    std::int64_t raw = 0;
    double value = 0.0;     // in the unit, full precision
    std::string_view unit;  // "V", "A", "C", or empty
    std::string_view text;  // for SampleValue::Text
};

// Values of a channel that a consumer need not see one by one: while the channel's values stay
// within [low, high], a run may hand over only the first of them (the run's first value of the
// channel, or the first one back within).
struct QuietBand {
    std::int32_t channel = 0;
    double low = 0.0, high = 0.0;
};

enum class RecordKind : std::uint8_t { Beacon, Events, File, Other, Telemetry };

// A record that gives one line of hex in the telemetry log.
struct RecordLine {
    std::uint64_t frame = 0;
    std::uint32_t time = 0;
    RecordKind kind = RecordKind::Other;
    std::uint8_t subtype = 0;
    std::span<const std::uint8_t> bytes;  // the whole record, header included
};

struct RunStart {
    std::string logPath;
    std::uint64_t logSize = 0;
};

enum class RecordNeeds : std::uint8_t {
    Beacons,            // OnBeacon only
    BeaconsAndSamples,  // OnBeacon and OnSample
    All,                // OnFrame and OnRecordLine too
};

// What a consumer takes of a run: the less it takes, the less the run makes, and the more of
// a large log goes on every core (which takes consumers of beacons and samples).
struct SinkWants {
    RecordNeeds needs = RecordNeeds::All;  // what it takes between Begin and End
    // Of a consumer of samples: the channels it wants, or none for all (a run may still hand
    // it samples of others), and those whose values within a band it need not see one by one
    // (a channel without a band has every value handed over).
    std::optional<std::vector<std::int32_t>> channels;
    std::vector<QuietBand> quietBands;
    // Its records can be split: a large log's chunks, decoded side by side, each go to a part
    // of its own (MakePart, on the chunk's thread), and the run folds the parts into it in the
    // log's order (Fold), their frames numbered among all of the log's. Not so for a consumer
    // that takes its records one by one.
    bool splits = false;
};

// A consumer of a run's records. A run calls it as it decodes, frame by frame, after the text
// outputs of the same frame.
class RecordSink {
  public:
    virtual ~RecordSink() = default;

    // Files of its own beside the text outputs, as suffixes of the log's base name
    // (".beacons.csv"). The run opens them under the same rules as its own.
    virtual std::vector<std::string> OutputSuffixes() const { return {}; }
    // What it takes of a run, asked once as the run starts.
    virtual SinkWants Wants() const { return {}; }
    // Of a consumer that splits (SinkWants::splits): a part for a chunk, and a part folded in.
    // A part's End comes on its chunk's thread after its last record, before its Fold.
    virtual std::unique_ptr<RecordSink> MakePart() const { return nullptr; }
    virtual void Fold(RecordSink& /*part*/, std::uint64_t /*framesBefore*/) {}
    // Before the first record; files[i] is the file of OutputSuffixes()[i]. What is written
    // here reaches the disk before the run replaces any earlier output.
    virtual void Begin(const RunStart&, std::span<AppendBuffer* const> /*files*/) {}
    virtual void OnFrame(const FrameRecord&) {}
    virtual void OnBeacon(const BeaconRecord&) {}
    virtual void OnSample(const SampleRecord&) {}
    virtual void OnRecordLine(const RecordLine&) {}
    // A live run has nothing more for the moment: what is held back may go out now.
    virtual void Idle() {}
    // After the last frame (also when the run was stopped); the files are still open.
    virtual void End() {}
};

}  // namespace novarik
