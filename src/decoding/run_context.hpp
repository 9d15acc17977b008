#pragma once

#include <span>
#include <string_view>

#include "decoding/decode_host.hpp"
#include "decoding/output_file.hpp"
#include "decoding/program_state.hpp"
#include "decoding/records.hpp"
#include "formatting/put_text.hpp"

namespace novarik {

// One run's view of the program state, its host and its open outputs.
class RunContext {
  public:
    // Without a report and a dump (a run that only feeds consumers) they are null.
    RunContext(ProgramState& state, DecodeHost& host, OutputFile* report, OutputFile* telemetryLog,
               OutputFile* dump, std::span<RecordSink* const> sinks = {})
        : state_(state),
          host_(host),
          report_(report),
          telemetryLog_(telemetryLog),
          dump_(dump),
          sinks_(sinks),
          dates_(state.Format.date) {}

    ProgramState& State() { return state_; }
    const FrameBuffer& Frame() const { return state_.Frame; }
    const OutputFormat& Format() const { return state_.Format; }
    DecodeHost& Host() { return host_; }
    OutputFile* Report() { return report_; }
    // Consumers of the run's records, and the number of the frame being decoded.
    bool HasSinks() const { return !sinks_.empty(); }
    std::span<RecordSink* const> Sinks() const { return sinks_; }
    std::uint64_t FrameNumber() const { return frameNumber_; }
    void SetFrameNumber(std::uint64_t n) { frameNumber_ = n; }
    DateTextCache& Dates() { return dates_; }
    // Where a beacon beyond the tables is decoded, and the character field of the current one.
    BeaconEntry& ScratchEntry() { return scratchEntry_; }
    std::string& ScratchCharacters() { return scratchCharacters_; }

    // Only a run that started with the option on has a telemetry log; the option is asked
    // again for every line so that switching it takes effect at once.
    // Room for a telemetry log line of at most n characters, or nullptr when the line is not
    // to be written. The line ends with EndTelemetryLine at its last character's end.
    char* BeginTelemetryLine(std::size_t n) {
        if (telemetryLog_ == nullptr || !host_.WriteTlmFileOption()) return nullptr;
        return telemetryLog_->Reserve(n + 2);
    }
    void EndTelemetryLine(char* end) {
        *end++ = '\r';
        *end++ = '\n';
        telemetryLog_->Commit(end);
        ++state_.Run.TelemetryLines;
    }
    void WriteDump(const std::uint8_t* data, std::size_t size) {
        if (dump_ == nullptr) return;
        dump_->AppendBytes(data, size);
        state_.Run.DumpBytes += size;
    }

  private:
    ProgramState& state_;
    DecodeHost& host_;
    OutputFile* report_;
    OutputFile* telemetryLog_;
    OutputFile* dump_;
    std::span<RecordSink* const> sinks_;
    std::uint64_t frameNumber_ = 0;
    DateTextCache dates_;
    BeaconEntry scratchEntry_;
    std::string scratchCharacters_;
};

}  // namespace novarik
