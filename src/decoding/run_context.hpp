#pragma once

#include <string_view>

#include "decoding/decode_host.hpp"
#include "decoding/output_file.hpp"
#include "decoding/program_state.hpp"

namespace novarik {

// One run's view of the program state, its host and its open outputs.
class RunContext {
  public:
    RunContext(ProgramState& state, DecodeHost& host, OutputFile& report, OutputFile* telemetryLog,
               OutputFile& dump)
        : state_(state), host_(host), report_(report), telemetryLog_(telemetryLog), dump_(dump) {}

    ProgramState& State() { return state_; }
    const FrameBuffer& Frame() const { return state_.Frame; }
    const OutputFormat& Format() const { return state_.Format; }
    DecodeHost& Host() { return host_; }
    OutputFile& Report() { return report_; }

    // Only a run that started with the option on has a telemetry log; the option is asked
    // again for every line so that switching it takes effect at once.
    void AppendTelemetryLine(std::string_view line) {
        if (telemetryLog_ == nullptr || !host_.WriteTlmFileOption()) return;
        telemetryLog_->AppendLine(line);
        ++state_.Run.TelemetryLines;
    }
    void WriteDump(const std::uint8_t* data, std::size_t size) {
        dump_.AppendBytes(data, size);
        state_.Run.DumpBytes += size;
    }

  private:
    ProgramState& state_;
    DecodeHost& host_;
    OutputFile& report_;
    OutputFile* telemetryLog_;
    OutputFile& dump_;
};

}  // namespace novarik
