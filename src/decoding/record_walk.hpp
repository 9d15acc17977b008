#pragma once

namespace novarik {

class RunContext;

// Writes the telemetry log lines of the records frame in the run's frame buffer and copies
// telemetry data frames into the dump.
void WalkRecords(RunContext& run);

}  // namespace novarik
