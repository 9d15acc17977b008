#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "decoding/beacon.hpp"
#include "decoding/frame_buffer.hpp"
#include "formatting/output_format.hpp"

namespace novarik {

// What the last run was given and produced; kept for the window and the clean-up at exit.
struct RunState {
    std::string ChosenPath;
    std::string BaseName;
    std::string TelemetryLogPath;  // empty when the run wrote no telemetry log
    std::string TelemetryDumpPath;
    std::string ReportPath;
    std::uint64_t FrameCount = 0;  // beacon frames of the run, also beyond the table's 100
    std::string AsciiHeader;
    std::uint64_t TelemetryLines = 0;
    std::uint64_t DumpBytes = 0;
};

// Everything the program keeps while it lives: owned by main() and handed to whoever needs it.
struct ProgramState {
    FrameBuffer Frame;
    std::array<BeaconEntry, kBeaconTableSize> BeaconTable;  // entry n at [n - 1]
    std::array<ChartPoint, kBeaconTableSize> ChartPoints;
    // The character field each entry's report shows (an unknown layout keeps the one before).
    std::array<std::string, kBeaconTableSize> HeaderTable;
    RunState Run;
    OutputFormat Format;

    // Rows the view and the chart may show.
    std::size_t ShownFrames() const {
        return Run.FrameCount < kBeaconTableSize ? static_cast<std::size_t>(Run.FrameCount)
                                                 : kBeaconTableSize;
    }
};

}  // namespace novarik
