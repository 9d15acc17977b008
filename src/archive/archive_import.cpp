// SPDX-License-Identifier: GPL-3.0-or-later
#include "archive/archive_import.hpp"

namespace novarik {

// A batch is handed over when the frame after its last one begins, because records still arriving
// are written into batch_.back(). With batchFrames_ at 2, the third OnFrame delivers the first
// two.
void ArchiveSink::CloseFrame() {
    open_ = false;
    if (batch_.size() >= batchFrames_) {
        deliver_(std::move(batch_));
        batch_ = {};
        batch_.reserve(batchFrames_);
    }
}

void ArchiveSink::OnFrame(const FrameRecord& f) {
    // Closing first also covers a frame that is not counted: open_ stays false, so the records
    // that follow it are ignored instead of landing in the frame before.
    CloseFrame();
    // A frame cut short by the end of a log (a capture still growing, a log cut off) is not
    // the frame that was sent; the whole one comes with the log that holds it.
    if (!CountedAsFrame(f)) return;
    FrameRow& row = batch_.emplace_back();
    const std::span<const std::uint8_t> sent = f.Sent();
    row.bytes.assign(reinterpret_cast<const char*>(sent.data()), sent.size());
    row.length = f.length;
    row.offset = f.offset;
    if (heardAt_) row.heardAt = heardAt_(f.offset);
    open_ = true;
}

void ArchiveSink::OnBeacon(const BeaconRecord& b) {
    if (!open_) return;
    FrameRow& row = batch_.back();
    row.time = b.time;
    // The frame is kept; a beacon short of its words has no values to keep.
    if (b.isShort) return;
    BeaconRow& r = row.beacon.emplace();
    r.time = b.time;
    r.layout = b.layout;
    r.mode = b.mode;
    r.characters = std::string(b.characters);
    r.values = BeaconFieldValues(b);
    if (b.knownLayout) levels_.Beacon(*b.entry, r.red, r.yellow);
    row.red += r.red;
    row.yellow += r.yellow;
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
    if (!r.number) {
        r.text = std::string(s.text);
        return;
    }
    r.level = levels_.Sample(s.channel, s.value);
    row.red += r.level == Level::Red;
    row.yellow += r.level == Level::Yellow;
}

void ArchiveSink::OnRecordLine(const RecordLine& r) {
    if (open_ && !batch_.back().time) batch_.back().time = r.time;
}

// Delivers a batch that is not yet full. Later records of the frame just closed are ignored, as
// open_ stays false until the next OnFrame.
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

// About what a batch's rows hold in memory.
std::size_t RowBytes(const std::vector<FrameRow>& batch) {
    std::size_t n = 0;
    // A sample counts as a flat 64 bytes, whatever its text: a frame of 100 bytes with 3 samples
    // adds sizeof f + 292.
    for (const FrameRow& f : batch) n += sizeof f + f.bytes.size() + f.samples.size() * 64;
    return n;
}

}  // namespace

// Where one log's decoder and the writer meet. The mutex guards all but the sink, which is set
// before the writer starts. Both sides wait on the one condition variable, so changes are
// announced with notify_all.
struct ArchiveImport::Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<FrameRow>> queue;
    std::size_t queuedBytes = 0;
    std::uint64_t droppedFrames = 0;  // live: left to a later import of the capture
    bool finished = false;
    bool stopped = false;
    bool discard = false;  // the writer takes nothing more of this log
    std::string error;
    std::string finalHash;
    std::unique_ptr<ArchiveSink> sink;
};

ArchiveImport::ArchiveImport(ArchiveStore& store, std::vector<LogIdentity> logs, Report report,
                             std::optional<LiveStoring> live)
    : store_(store), logs_(std::move(logs)), report_(std::move(report)), live_(std::move(live)) {
    // New values are judged as the archive's stored ones were.
    const Limits& limits = store_.JudgingLimits();
    for (std::size_t i = 0; i < logs_.size(); ++i) {
        auto slot = std::make_unique<Slot>();
        Slot* s = slot.get();
        if (live_) {
            // The decoder never waits here: what the archive cannot keep up with is dropped
            // and said, and a later import of the capture stores it.
            const LiveStoring* l = &*live_;
            const std::string log = logs_[i].path;
            slot->sink = std::make_unique<ArchiveSink>(
                [s, l, log](std::vector<FrameRow>&& batch) {
                    const std::size_t bytes = RowBytes(batch);
                    bool told = false;
                    {
                        std::lock_guard lock(s->mutex);
                        if (s->discard) return;
                        // A batch is taken or dropped whole. With a limit of 1000 and 900 queued,
                        // one of 150 is dropped, yet a later one of 80 still fits. Only the first
                        // drop gives a notice.
                        if (s->queuedBytes + bytes > l->maxQueuedBytes) {
                            told = s->droppedFrames == 0;
                            s->droppedFrames += batch.size();
                        } else {
                            s->queuedBytes += bytes;
                            s->queue.push_back(std::move(batch));
                            s->changed.notify_all();
                        }
                    }
                    if (told && l->notice)
                        l->notice(log +
                                  ": the archive falls behind; frames it cannot take now are "
                                  "left out (import the capture later to store them)");
                },
                limits, logs_[i].heardAt);
        } else {
            slot->sink = std::make_unique<ArchiveSink>(
                [s](std::vector<FrameRow>&& batch) {
                    std::unique_lock lock(s->mutex);
                    // Holds the decoder back while eight batches wait. Without discard in the
                    // condition, it would wait forever once the writer has given up on the log.
                    s->changed.wait(
                        lock, [s] { return s->discard || s->queue.size() < kMaxQueuedBatches; });
                    if (s->discard) return;
                    s->queue.push_back(std::move(batch));
                    s->changed.notify_all();
                },
                limits, logs_[i].heardAt);
        }
        slots_.push_back(std::move(slot));
    }
    writer_ = std::thread([this] { Run(); });
}

// Logs not yet finished are marked as stopped, without which the writer would wait for them and
// the join never return. Finished ones keep their outcome.
ArchiveImport::~ArchiveImport() {
    for (std::size_t i = 0; i < slots_.size(); ++i) Finish(i, {}, true);
    Wait();
}

RecordSink& ArchiveImport::Sink(std::size_t i) {
    return *slots_[i]->sink;
}

// The first call decides and later ones change nothing, which lets the destructor call it for each
// log.
void ArchiveImport::Finish(std::size_t i, const std::string& error, bool stopped) {
    Slot& s = *slots_[i];
    std::lock_guard lock(s.mutex);
    if (s.finished) return;
    s.finished = true;
    s.error = error;
    s.stopped = stopped;
    s.changed.notify_all();
}

// Must come before Finish: the writer reads the hash once the log is finished and may not look
// again. StoreLive alone uses it.
void ArchiveImport::SetFinalHash(std::size_t i, const std::string& contentHash) {
    Slot& s = *slots_[i];
    std::lock_guard lock(s.mutex);
    s.finalHash = contentHash;
}

void ArchiveImport::Wait() {
    if (writer_.joinable()) writer_.join();
}

// Runs the log in one transaction, from BeginLog to CommitLog or RollbackLog. A batch leaves the
// queue before it is stored, as a failure gives up the entire log and nothing is tried again.
LogImportResult ArchiveImport::StoreWhole(std::size_t i) {
    Slot& s = *slots_[i];
    LogImportResult result;
    bool open = false;
    try {
        if (!store_.BeginLog(logs_[i])) {
            result.outcome = LogImportResult::Outcome::AlreadyStored;
            result.stored.alreadyStored = true;
            return result;
        }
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
        }
        bool whole;
        {
            std::lock_guard lock(s.mutex);
            whole = s.error.empty() && !s.stopped;
            result.outcome =
                s.stopped ? LogImportResult::Outcome::Stopped : LogImportResult::Outcome::Failed;
            result.error = s.error;
        }
        // A log is stored whole or not at all.
        open = false;
        if (whole) {
            result.stored = store_.CommitLog();
            result.outcome = LogImportResult::Outcome::Stored;
        } else {
            store_.RollbackLog();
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
    return result;
}

// Commits each batch by itself, so what is stored survives a later failure. A batch stays at the
// front of the queue until its commit has succeeded; while it fails, new batches pile up behind it
// until the byte limit drops them.
LogImportResult ArchiveImport::StoreLive(std::size_t i) {
    Slot& s = *slots_[i];
    const LiveStoring& live = *live_;
    store_.SetLockWait(live.lockWait);
    auto notice = [&live](const std::string& text) {
        if (live.notice) live.notice(text);
    };
    bool logStored = false;  // the log's row is committed; later batches resume it
    std::string failure;     // why the last try failed; empty while the archive takes batches
    auto retryAt = std::chrono::steady_clock::now();
    for (;;) {
        // Points into the deque, where adding at the back leaves references to other elements
        // valid.
        std::vector<FrameRow>* batch = nullptr;
        bool finished = false;
        {
            std::unique_lock lock(s.mutex);
            // After a failure new batches do not wake the writer; it sleeps until retryAt, or
            // until Finish calls for one last try at once.
            if (failure.empty())
                s.changed.wait(lock, [&s] { return s.finished || !s.queue.empty(); });
            else
                s.changed.wait_until(lock, retryAt, [&s] { return s.finished; });
            // Taken before the try: if Finish comes during it, a failure still leads to another
            // round rather than ending the loop.
            finished = s.finished;
            if (s.queue.empty()) {
                if (finished) break;
                continue;
            }
            // Only this thread takes batches off the queue, so the front stays put.
            batch = &s.queue.front();
        }
        bool inTransaction = false;
        try {
            if (logStored) {
                store_.ResumeLog();
            } else if (!store_.BeginLog(logs_[i])) {
                // The same capture stored before: nothing more to do for it.
                std::lock_guard lock(s.mutex);
                s.discard = true;
                s.queue.clear();
                s.queuedBytes = 0;
                break;
            }
            inTransaction = true;
            store_.StoreFrames(*batch);
            store_.CommitPart();
            // Set after the commit, since a first batch that is rolled back takes the log's row
            // with it and the next try must begin the log anew.
            logStored = true;
            {
                std::lock_guard lock(s.mutex);
                s.queuedBytes -= RowBytes(s.queue.front());
                s.queue.pop_front();
            }
            if (!failure.empty())
                notice(logs_[i].path +
                       ": the archive is written again; the frames that waited "
                       "are stored");
            failure.clear();
        } catch (const ArchiveError& e) {
            if (inTransaction) {
                try {
                    store_.RollbackLog();
                } catch (const ArchiveError&) {
                }
            }
            // The same error is told once, not at each retry; a different text is told again.
            if (failure != e.what())
                notice(std::string(e.what()) +
                       "; the archive is not being written: the capture's "
                       "frames wait and are tried again");
            failure = e.what();
            retryAt = std::chrono::steady_clock::now() + live.retryAfter;
            // With two batches waiting, a last try that succeeds clears the failure and the loop
            // goes on to the second; one that fails leaves both to be counted below.
            if (finished) break;  // the last try, made when the capture ended
        }
    }

    LogImportResult result;
    std::uint64_t unstored = 0;
    std::string finalHash, error;
    {
        std::lock_guard lock(s.mutex);
        for (const auto& b : s.queue) unstored += b.size();
        unstored += s.droppedFrames;
        finalHash = s.finalHash;
        error = s.error;
    }
    if (logStored) {
        try {
            store_.ResumeLog();
            // A capture the archive holds only in part keeps no hash of its whole bytes, so
            // that importing it later stores what is missing.
            if (unstored == 0 && !finalHash.empty()) store_.SetLogHash(finalHash);
            result.stored = store_.CommitLog();
        } catch (const ArchiveError& e) {
            try {
                store_.RollbackLog();
            } catch (const ArchiveError&) {
            }
            if (failure.empty()) failure = e.what();
        }
    }
    if (unstored > 0) {
        result.outcome = LogImportResult::Outcome::Failed;
        result.error = logs_[i].path + ": " + std::to_string(unstored) +
                       " frames not stored in the archive" +
                       (failure.empty() ? std::string() : " (" + failure + ")") +
                       "; store them with: novarik-cli import " + logs_[i].path;
    } else {
        result.outcome = LogImportResult::Outcome::Stored;
        // A capture that ended in an error or a stop is still Stored when no frame was left out,
        // with its error passed along.
        result.error = error;
    }
    return result;
}

void ArchiveImport::Run() {
    bool stopping = false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        LogImportResult result;
        if (stopping)
            result.outcome = LogImportResult::Outcome::Stopped;
        else
            result = live_ ? StoreLive(i) : StoreWhole(i);
        {
            // Whatever is left of this log is not wanted; its run may still be delivering.
            std::unique_lock lock(s.mutex);
            // Frees a decoder blocked on a full queue and makes later deliveries return at once.
            s.discard = true;
            s.queue.clear();
            s.queuedBytes = 0;
            s.changed.notify_all();
            // Waits for the log's own end even if its result is known, since a stop can come after
            // the store was done with it, as with a log already stored.
            s.changed.wait(lock, [&s] { return s.finished; });
            // Stopping a whole import ends the logs after it too; a stopped live capture leaves
            // the next to be stored.
            if (s.stopped && !live_) stopping = true;
        }
        if (result.outcome == LogImportResult::Outcome::Stopped) stopping = true;
        report_(i, result);
    }
}

}  // namespace novarik
