#include "archive/archive_import.hpp"

namespace novarik {

std::array<double, kBeaconValueCount> BeaconFieldValues(const BeaconRecord& b) {
    const BeaconEntry& e = *b.entry;
    return {double(e.Status1),         double(e.Status2),
            b.ramBankNumber,           double(e.RamBank),
            double(e.AttitudeState),   double(e.StartDataSegment),
            double(e.PicVector),       double(e.StartCodeSegment),
            double(e.PowerState),      b.powerCurrent,
            b.batteryVoltage,          double(e.AhCounter),
            double(e.PowerCurrentRaw), double(e.BatteryVoltageRaw)};
}

void ArchiveSink::CloseFrame() {
    open_ = false;
    if (batch_.size() >= batchFrames_) {
        deliver_(std::move(batch_));
        batch_ = {};
        batch_.reserve(batchFrames_);
    }
}

void ArchiveSink::OnFrame(const FrameRecord& f) {
    CloseFrame();
    if (!f.recordsFrame && !f.beaconFrame) return;
    FrameRow& row = batch_.emplace_back();
    std::size_t n = f.bytes.size();
    // The closing FEND belongs to the framing, not to the frame.
    if (n > 0 && static_cast<std::int64_t>(n) == f.length && f.bytes[n - 1] == 0xC0) --n;
    row.bytes.assign(reinterpret_cast<const char*>(f.bytes.data()), n);
    row.length = f.length;
    row.offset = f.offset;
    open_ = true;
}

void ArchiveSink::OnBeacon(const BeaconRecord& b) {
    if (!open_) return;
    FrameRow& row = batch_.back();
    row.time = b.time;
    BeaconRow& r = row.beacon.emplace();
    r.time = b.time;
    r.layout = b.layout;
    r.mode = b.mode;
    r.characters = std::string(b.characters);
    r.values = BeaconFieldValues(b);
}

void ArchiveSink::OnSample(const SampleRecord& s) {
    if (!open_) return;
    FrameRow& row = batch_.back();
    if (!row.time) row.time = s.time;
    SampleRow& r = row.samples.emplace_back();
    r.time = s.time;
    r.subtype = s.subtype;
    r.channel = s.channel;
    r.number = s.kind == SampleValue::Number;
    r.raw = s.raw;
    r.value = s.value;
    if (!r.number) r.text = std::string(s.text);
}

void ArchiveSink::OnRecordLine(const RecordLine& r) {
    if (open_ && !batch_.back().time) batch_.back().time = r.time;
}

void ArchiveSink::Idle() {
    open_ = false;
    if (!batch_.empty()) deliver_(std::move(batch_));
    batch_ = {};
}

void ArchiveSink::End() {
    Idle();
}

namespace {
// Batches waiting per log: enough to keep the writer busy, few enough to keep memory flat.
constexpr std::size_t kMaxQueuedBatches = 8;
}  // namespace

struct ArchiveImport::Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<FrameRow>> queue;
    bool finished = false;
    bool stopped = false;
    bool discard = false;  // the writer takes nothing more of this log
    std::string error;
    std::string finalHash;
    std::unique_ptr<ArchiveSink> sink;
};

ArchiveImport::ArchiveImport(ArchiveStore& store, std::vector<LogIdentity> logs, Report report,
                             bool commitEachBatch)
    : store_(store),
      logs_(std::move(logs)),
      report_(std::move(report)),
      commitEachBatch_(commitEachBatch) {
    for (std::size_t i = 0; i < logs_.size(); ++i) {
        auto slot = std::make_unique<Slot>();
        Slot* s = slot.get();
        slot->sink = std::make_unique<ArchiveSink>([s](std::vector<FrameRow>&& batch) {
            std::unique_lock lock(s->mutex);
            s->changed.wait(lock,
                            [s] { return s->discard || s->queue.size() < kMaxQueuedBatches; });
            if (s->discard) return;
            s->queue.push_back(std::move(batch));
            s->changed.notify_all();
        });
        slots_.push_back(std::move(slot));
    }
    writer_ = std::thread([this] { Run(); });
}

ArchiveImport::~ArchiveImport() {
    for (std::size_t i = 0; i < slots_.size(); ++i) Finish(i, {}, true);
    Wait();
}

RecordSink& ArchiveImport::Sink(std::size_t i) {
    return *slots_[i]->sink;
}

void ArchiveImport::Finish(std::size_t i, const std::string& error, bool stopped) {
    Slot& s = *slots_[i];
    std::lock_guard lock(s.mutex);
    if (s.finished) return;
    s.finished = true;
    s.error = error;
    s.stopped = stopped;
    s.changed.notify_all();
}

void ArchiveImport::SetFinalHash(std::size_t i, const std::string& contentHash) {
    Slot& s = *slots_[i];
    std::lock_guard lock(s.mutex);
    s.finalHash = contentHash;
}

void ArchiveImport::Wait() {
    if (writer_.joinable()) writer_.join();
}

void ArchiveImport::Run() {
    bool stopping = false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        LogImportResult result;
        bool open = false;
        try {
            if (stopping) {
                result.outcome = LogImportResult::Outcome::Stopped;
            } else if (!store_.BeginLog(logs_[i])) {
                result.outcome = LogImportResult::Outcome::AlreadyStored;
                result.stored.alreadyStored = true;
            } else {
                open = true;
                for (;;) {
                    std::vector<FrameRow> batch;
                    {
                        std::unique_lock lock(s.mutex);
                        s.changed.wait(lock, [&s] { return s.finished || !s.queue.empty(); });
                        if (s.queue.empty()) break;
                        batch = std::move(s.queue.front());
                        s.queue.pop_front();
                        s.changed.notify_all();
                    }
                    store_.StoreFrames(batch);
                    if (commitEachBatch_) store_.CommitPart();
                }
                bool whole;
                std::string finalHash;
                {
                    std::lock_guard lock(s.mutex);
                    // What a live capture brought stays, however it ended.
                    whole = (s.error.empty() && !s.stopped) || commitEachBatch_;
                    finalHash = s.finalHash;
                    result.outcome = s.stopped ? LogImportResult::Outcome::Stopped
                                               : LogImportResult::Outcome::Failed;
                    result.error = s.error;
                }
                // A log is stored whole or not at all.
                if (whole) {
                    if (!finalHash.empty()) store_.SetLogHash(finalHash);
                    result.stored = store_.CommitLog();
                    result.outcome = LogImportResult::Outcome::Stored;
                } else {
                    store_.RollbackLog();
                }
                open = false;
            }
        } catch (const ArchiveError& e) {
            if (open) {
                try {
                    store_.RollbackLog();
                } catch (const ArchiveError&) {
                }
            }
            result.outcome = LogImportResult::Outcome::Failed;
            result.error = e.what();
        }
        {
            // Whatever is left of this log is not wanted; its run may still be delivering.
            std::unique_lock lock(s.mutex);
            s.discard = true;
            s.queue.clear();
            s.changed.notify_all();
            s.changed.wait(lock, [&s] { return s.finished; });
            if (s.stopped) stopping = true;
        }
        if (result.outcome == LogImportResult::Outcome::Stopped) stopping = true;
        report_(i, result);
    }
}

}  // namespace novarik
