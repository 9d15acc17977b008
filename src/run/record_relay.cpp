// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/record_relay.hpp"

namespace novarik {

namespace {

// Queues copies of records under a mutex on the decoding side and replays them in arrival order on
// the other. A frame's bytes and a sample's text are copied into the item itself, and the record's
// view of them is set only at replay.
std::span<const std::uint8_t> AsBytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void RecordRelay::OnFrame(const FrameRecord& f) {
    std::lock_guard lock(mutex_);
    Item& i = queued_.emplace_back();
    i.kind = Kind::Frame;
    i.frame = f;
    i.bytes.assign(f.bytes.begin(), f.bytes.end());
}

void RecordRelay::OnBeacon(const BeaconRecord& b) {
    std::lock_guard lock(mutex_);
    Item& i = queued_.emplace_back();
    i.kind = Kind::Beacon;
    i.beacon.Keep(b);
}

void RecordRelay::OnSample(const SampleRecord& s) {
    std::lock_guard lock(mutex_);
    Item& i = queued_.emplace_back();
    i.kind = Kind::Sample;
    i.sample = s;  // name and unit are the channel table's
    i.bytes.assign(s.text);
}

void RecordRelay::Replay(RecordSink& sink) {
    {
        // The lock covers only the swap, so a slow sink never holds up the decoding thread.
        std::lock_guard lock(mutex_);
        replaying_.swap(queued_);
    }
    for (Item& i : replaying_) {
        switch (i.kind) {
            case Kind::Frame:
                // Set here and not in OnFrame: a short string keeps its characters inside the
                // item, so an earlier view would dangle once the vector grew.
                i.frame.bytes = AsBytes(i.bytes);
                sink.OnFrame(i.frame);
                break;
            case Kind::Beacon:
                sink.OnBeacon(i.beacon.Record());  // the queue's growth moved it
                break;
            case Kind::Sample:
                i.sample.text = i.bytes;
                sink.OnSample(i.sample);
                break;
        }
    }
    replaying_.clear();
}

}  // namespace novarik
