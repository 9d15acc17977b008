// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Storing decoded logs: runs feed an ArchiveSink each, and one writer thread stores the logs
// in order, each in one transaction, while the runs go on decoding.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.hpp"
#include "limits/limit_checker.hpp"
#include "protocol/records.hpp"

namespace novarik {

// Turns a run's records into frame rows, handed over a batch at a time. Only frames the run
// decodes (records and beacon frames) are kept, each value with its level.
class ArchiveSink final : public RecordSink {
  public:
    using Deliver = std::function<void(std::vector<FrameRow>&&)>;
    using HeardAt = std::function<std::optional<std::int64_t>(std::uint64_t offset)>;
    ArchiveSink(Deliver deliver, const Limits& limits, HeardAt heardAt = {},
                std::size_t batchFrames = 4096)
        : deliver_(std::move(deliver)),
          levels_(limits),
          heardAt_(std::move(heardAt)),
          batchFrames_(batchFrames) {}

    void OnFrame(const FrameRecord& f) override;
    void OnBeacon(const BeaconRecord& b) override;
    void OnSample(const SampleRecord& s) override;
    void OnRecordLine(const RecordLine& r) override;
    void Idle() override;
    void End() override;

  private:
    void CloseFrame();

    Deliver deliver_;
    ValueLevels levels_;
    HeardAt heardAt_;
    std::size_t batchFrames_;
    std::vector<FrameRow> batch_;
    bool open_ = false;  // the last frame of batch_ still takes records
};

// What became of one log.
struct LogImportResult {
    enum class Outcome { Stored, AlreadyStored, Failed, Stopped } outcome = Outcome::Failed;
    LogStored stored;
    std::string error;  // "<where>: <reason>" when Failed
};

// How a live capture is stored: beside its decoding, which never waits for the archive. Each
// batch is its own transaction, committed as it comes; a batch the archive does not take (busy,
// locked, gone) waits and is tried again, and the notice says so at once.
struct LiveStoring {
    // From the writer's (or the decoder's) thread, as soon as something needs saying.
    std::function<void(const std::string&)> notice;
    // Rows waiting for the archive beyond this are left to a later import of the capture.
    std::size_t maxQueuedBytes = std::size_t{24} << 20;
    std::chrono::milliseconds lockWait{500};  // one try at the archive's lock
    std::chrono::milliseconds retryAfter{1000};
};

// Stores the logs of one command in order on a thread of its own.
class ArchiveImport {
  public:
    // Called on the writer thread after each log, in order.
    using Report = std::function<void(std::size_t log, const LogImportResult& result)>;

    // With live (a capture) every batch is committed as it comes, so that readers see frames
    // as they arrive; otherwise a log is stored whole or not at all.
    ArchiveImport(ArchiveStore& store, std::vector<LogIdentity> logs, Report report,
                  std::optional<LiveStoring> live = std::nullopt);
    ~ArchiveImport();
    ArchiveImport(const ArchiveImport&) = delete;
    ArchiveImport& operator=(const ArchiveImport&) = delete;

    // The sink of log i's run. Blocks in delivery while the writer is behind.
    RecordSink& Sink(std::size_t i);
    // Log i's run is over: stored when error is empty and the run was not stopped.
    void Finish(std::size_t i, const std::string& error = {}, bool stopped = false);
    // Waits until every log has been dealt with.
    void Wait();
    // The hash of log i's bytes once they are all there (a finished capture), so that
    // importing the same file later changes nothing. Call before Finish.
    void SetFinalHash(std::size_t i, const std::string& contentHash);

  private:
    struct Slot;
    void Run();
    LogImportResult StoreWhole(std::size_t i);
    LogImportResult StoreLive(std::size_t i);

    ArchiveStore& store_;
    std::vector<LogIdentity> logs_;
    Report report_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::optional<LiveStoring> live_;
    std::thread writer_;
};

}  // namespace novarik
