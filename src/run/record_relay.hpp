// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "protocol/records.hpp"

namespace novarik {

// Hands a run's frames, beacons and samples to another thread: the run's thread queues
// copies as it decodes, the other thread replays them to its own consumer, in order, whenever
// it likes. The consumer then never shares its data with the run.
class RecordRelay final : public RecordSink {
  public:
    void OnFrame(const FrameRecord& f) override;
    void OnBeacon(const BeaconRecord& b) override;
    void OnSample(const SampleRecord& s) override;
    // On the other thread: everything queued so far, to the consumer.
    void Replay(RecordSink& sink);

  private:
    enum class Kind : std::uint8_t { Frame, Beacon, Sample };
    struct Item {
        Kind kind;
        FrameRecord frame;
        KeptBeacon beacon;
        SampleRecord sample;
        std::string bytes;  // the frame's bytes or the sample's text
    };
    std::mutex mutex_;
    std::vector<Item> queued_;
    std::vector<Item> replaying_;  // kept for its memory
};

}  // namespace novarik
