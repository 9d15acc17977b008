// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "kiss/frame_buffer.hpp"

namespace novarik {

// A frame whose records the run walks: a port 0 data frame, 0A 0B at positions 2 and 3.
inline bool IsRecordsFrame(const FrameBuffer& f) {
    return f.CanRead(3) && f.IsPortZeroData() && f.bytes[2] == 0x0A && f.bytes[3] == 0x0B;
}

class RunContext;

// Writes the telemetry log lines of the records frame in the run's frame buffer and copies
// telemetry data frames into the dump.
void WalkRecords(RunContext& run);

}  // namespace novarik
