// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formatting/append_buffer.hpp"
#include "formatting/output_format.hpp"
#include "formatting/put_text.hpp"
#include "kiss/frame_buffer.hpp"
#include "protocol/channel_decoder.hpp"
#include "protocol/channel_table.hpp"
#include "protocol/records.hpp"

namespace novarik {

// What a run has written so far.
struct RunTally {
    std::uint64_t beaconFrames = 0;
    std::uint64_t telemetryLines = 0;
    std::uint64_t dumpBytes = 0;
    std::string asciiHeader;  // the last known layout's character field
};

// One run's frame, its open outputs and its consumers.
class RunContext {
  public:
    // Without a report and a dump (a run that only feeds consumers) they are null.
    RunContext(const OutputFormat& format, const std::atomic<bool>& telemetryLogOn, RunTally& tally,
               AppendBuffer* report, AppendBuffer* telemetryLog, AppendBuffer* dump,
               std::span<RecordSink* const> sinks = {})
        : format_(format),
          telemetryLogOn_(telemetryLogOn),
          tally_(tally),
          report_(report),
          telemetryLog_(telemetryLog),
          dump_(dump),
          sinks_(sinks),
          dates_(format.date),
          eventDates_(format.date) {
        bool allChannels = false;
        std::vector<Wants> wants;
        for (RecordSink* sink : sinks) {
            SinkWants asked = sink->Wants();
            if (asked.needs == RecordNeeds::All) recordSinks_.push_back(sink);
            if (asked.needs == RecordNeeds::Beacons) continue;
            sampleSinks_.push_back(sink);
            wants.push_back(Wants{std::move(asked.channels), std::move(asked.quietBands)});
            allChannels = allChannels || !wants.back().channels;
        }
        if (allChannels) wantedChannels_.set();
        gateOf_.fill(allChannels ? kWanted : kNotWanted);
        for (const Wants& w : wants)
            for (std::int32_t c : w.channels.value_or(std::vector<std::int32_t>{})) {
                const auto bit = BitOf(c);
                if (!bit) continue;
                wantedChannels_[*bit] = true;
                if (c >= 0 && c <= kHighestChannel) gateOf_[static_cast<std::size_t>(c)] = kWanted;
            }
        SetGates(wants);
    }

    FrameBuffer& Frame() { return frame_; }
    const FrameBuffer& Frame() const { return frame_; }
    const OutputFormat& Format() const { return format_; }
    RunTally& Tally() { return tally_; }
    AppendBuffer* Report() { return report_; }
    // Consumers of the run's beacons; of its samples, frames and record lines only those that
    // want them.
    bool HasSinks() const { return !sinks_.empty(); }
    bool WantsSamples() const { return !sampleSinks_.empty(); }
    bool WantsRecords() const { return !recordSinks_.empty(); }
    std::span<RecordSink* const> Sinks() const { return sinks_; }
    std::span<RecordSink* const> SampleSinks() const { return sampleSinks_; }
    // Whether a consumer wants the samples of this channel.
    bool TakesChannel(std::int32_t channel) const {
        const auto bit = BitOf(channel);
        return bit && wantedChannels_[*bit];
    }
    std::span<RecordSink* const> RecordSinks() const { return recordSinks_; }
    // False for a channel no consumer wants, so that most lines ask no more.
    bool MayWant(std::int32_t channel) const {
        const auto c = static_cast<std::uint32_t>(channel);
        return c >= gateOf_.size() || gateOf_[c] != kNotWanted;
    }
    // Whether a reading's sample goes to the consumers: of a channel one wants, unless every
    // consumer that wants it had this value and the one before within its quiet band.
    bool HandsOver(const ChannelReading& reading) {
        const auto channel = static_cast<std::uint32_t>(reading.channel);
        if (channel >= gateOf_.size()) return TakesChannel(reading.channel);
        const std::uint8_t slot = gateOf_[channel];
        if (slot < kFirstGate) return slot == kWanted;
        Gate& g = gates_[slot];
        const double value = ChannelValue(reading);
        const bool inside = value >= g.low && value <= g.high;
        const bool quiet = inside && g.inside;
        g.inside = inside;
        return !quiet;
    }
    std::uint64_t FrameNumber() const { return frameNumber_; }
    void SetFrameNumber(std::uint64_t n) { frameNumber_ = n; }
    // The current frame is the last of an input that ended inside it.
    bool FrameCutShort() const { return frameCutShort_; }
    void SetFrameCutShort(bool cut) { frameCutShort_ = cut; }
    DateTextCache& Dates() { return dates_; }
    // For the times events carry, which lie anywhere before their record's: apart, the record
    // times keep their minute.
    DateTextCache& EventDates() { return eventDates_; }
    ReportMemos& ReportTexts() { return reportTexts_; }
    ChannelValueMemo& ChannelTexts() { return channelTexts_; }
    // Where a beacon is decoded, and the character field of the current one.
    BeaconEntry& ScratchEntry() { return scratchEntry_; }
    std::string& ScratchCharacters() { return scratchCharacters_; }

    // Only a run that started with the option on has a telemetry log; the option is asked
    // again for every frame (before its first line) so that switching it takes effect at once,
    // for a whole frame.
    void AskTelemetryLog() {
        linesOn_ = telemetryLog_ != nullptr && telemetryLogOn_.load(std::memory_order_relaxed);
    }
    // Room for a telemetry log line of at most n characters, or nullptr when the line is not
    // to be written. The line ends with EndTelemetryLine at its last character's end.
    char* BeginTelemetryLine(std::size_t n) {
        if (!linesOn_) return nullptr;
        return telemetryLog_->Reserve(n + 2);
    }
    void EndTelemetryLine(char* end) {
        *end++ = '\r';
        *end++ = '\n';
        telemetryLog_->Commit(end);
        ++tally_.telemetryLines;
    }
    void WriteDump(const std::uint8_t* data, std::size_t size) {
        if (dump_ == nullptr) return;
        dump_->AppendBytes(data, size);
        tally_.dumpBytes += size;
    }

  private:
    struct Wants {
        std::optional<std::vector<std::int32_t>> channels;
        std::vector<QuietBand> bands;
    };
    // By channel number, up to the table's highest: not wanted, wanted, or the index of its
    // gate in gates_. Only channels in the table have gates: the few whose values consumers
    // judge.
    static constexpr std::uint8_t kNotWanted = 0, kWanted = 1, kFirstGate = 2;
    struct Gate {
        double low = 0.0, high = 0.0;
        bool inside = false;  // the channel's last value was within
    };
    void SetGates(const std::vector<Wants>& wants) {
        std::uint8_t next = kFirstGate;
        for (const ChannelRow& row : kChannelTable) {
            if (!HasNumber(row) || !TakesChannel(row.channel)) continue;
            Gate g{-std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity()};
            bool banded = true;
            for (const Wants& w : wants) {
                if (w.channels && std::find(w.channels->begin(), w.channels->end(), row.channel) ==
                                      w.channels->end())
                    continue;
                const auto band =
                    std::find_if(w.bands.begin(), w.bands.end(),
                                 [&](const QuietBand& b) { return b.channel == row.channel; });
                if (band == w.bands.end()) {
                    banded = false;
                    break;
                }
                g.low = std::max(g.low, band->low);
                g.high = std::min(g.high, band->high);
            }
            if (!banded) continue;
            gates_[next] = g;
            gateOf_[static_cast<std::size_t>(row.channel)] = next++;
        }
    }

    FrameBuffer frame_;
    const OutputFormat& format_;
    const std::atomic<bool>& telemetryLogOn_;
    bool linesOn_ = false;  // for the frame being walked
    RunTally& tally_;
    AppendBuffer* report_;
    AppendBuffer* telemetryLog_;
    AppendBuffer* dump_;
    std::span<RecordSink* const> sinks_;
    std::vector<RecordSink*> sampleSinks_, recordSinks_;
    // A channel number is four hex digits read as a signed word: records carry numbers below 0
    // too, and their samples reach a consumer that wants every channel.
    static constexpr std::int32_t kChannelNumbers = 0x10000;
    static std::optional<std::size_t> BitOf(std::int32_t channel) {
        if (channel < std::numeric_limits<std::int16_t>::min() ||
            channel > std::numeric_limits<std::int16_t>::max())
            return std::nullopt;
        return static_cast<std::uint16_t>(channel);
    }
    std::bitset<kChannelNumbers> wantedChannels_;
    std::array<std::uint8_t, kHighestChannel + 1> gateOf_;
    std::array<Gate, kFirstGate + kChannelTable.size()> gates_;
    std::uint64_t frameNumber_ = 0;
    bool frameCutShort_ = false;
    DateTextCache dates_;
    DateTextCache eventDates_;
    ReportMemos reportTexts_;
    ChannelValueMemo channelTexts_;
    BeaconEntry scratchEntry_;
    std::string scratchCharacters_;
};

}  // namespace novarik
