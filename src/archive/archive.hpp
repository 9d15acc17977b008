// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The mission archive: every decoded pass of every station, each frame stored once however
// often it was heard. One storage interface; SQLite (a file) and PostgreSQL (a server) behind it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/drawing_columns.hpp"
#include "limits/limits.hpp"
#include "protocol/beacon.hpp"

namespace novarik {

class RecordSink;

// An archive that cannot do what was asked: where it is and why.
class ArchiveError : public std::runtime_error {
  public:
    ArchiveError(std::string where, std::string reason)
        : std::runtime_error(where + ": " + reason),
          where_(std::move(where)),
          reason_(std::move(reason)) {}
    const std::string& Where() const { return where_; }
    const std::string& Reason() const { return reason_; }

  private:
    std::string where_;
    std::string reason_;
};

// The schema this program writes; older archives are brought up to it, newer ones refused.
// 2: a station's reception of a frame is stored once, however many of its logs hold it.
// 3: every value's level under the archive's limits, which the archive keeps.
// 4: the outbox of each server frames are shared with.
// 5: when a live station heard each frame.
// 6: each hour's summary of every channel and beacon field, by station and for the archive.
inline constexpr int kArchiveSchemaVersion = 6;

struct SampleRow {
    std::uint32_t time = 0;
    std::uint8_t subtype = 0;
    std::int32_t channel = 0;
    bool number = true;  // raw and value hold numbers; otherwise text holds the bytes in hex
    std::int64_t raw = 0;
    double value = 0.0;
    std::string text;
    Level level = Level::Ok;  // the value's own, without persist
};

// The values of a beacon's row, in the order of kBeaconFields.
struct BeaconRow {
    std::uint32_t time = 0;
    std::uint8_t layout = 0;
    std::uint8_t mode = 0;
    std::string characters;
    std::array<double, kBeaconValueCount> values{};
    int red = 0, yellow = 0;  // its fields and status bits at each level
};

// One frame of a log with what was decoded from it.
struct FrameRow {
    std::string bytes;  // without the closing FEND
    std::int64_t length = 0;
    std::uint64_t offset = 0;  // in the log
    std::optional<std::uint32_t> time;  // satellite time of its beacon or first record
    std::optional<std::int64_t> heardAt;  // when a live station heard it, ms since 1970
    std::optional<BeaconRow> beacon;
    std::vector<SampleRow> samples;
    int red = 0, yellow = 0;  // its values at each level
    // What storing it did, as the store says: the frame's id, whether the station's reception
    // of it is new, and whether the frame itself is (it brought its values to the archive).
    std::int64_t id = 0;
    bool newReception = false, newFrame = false;
};

// Which log of which station is being stored.
struct LogIdentity {
    std::string station;
    std::string path;
    std::uint64_t size = 0;
    std::string contentHash;  // the same bytes give the same hash
    // When the frame at a log offset was heard, where a live session kept it.
    std::function<std::optional<std::int64_t>(std::uint64_t offset)> heardAt;
};

struct LogStored {
    bool alreadyStored = false;  // this station's archive held the same log: nothing changed
    std::uint64_t frames = 0;    // receptions stored
    std::uint64_t newFrames = 0;
    std::uint64_t beacons = 0;  // new beacon frames
    std::uint64_t samples = 0;  // samples of new frames
};

// A channel or beacon field over the whole archive.
struct ChannelSummary {
    std::string name;
    std::optional<std::int32_t> channel;  // none for a beacon field
    std::string unit;
    std::uint64_t count = 0;
    std::uint32_t first = 0, last = 0;
    std::optional<double> min, max, lastValue;  // none for channels whose values are texts
};

struct SeriesQuery {
    std::string name;  // a channel name or number, or a beacon field
    std::optional<std::uint32_t> from, to;  // inclusive
    std::optional<std::string> station;
};

struct SeriesPoint {
    std::uint32_t time = 0;
    std::optional<std::int64_t> raw;
    std::optional<double> value;
    std::string_view text;
};

struct PassSummary {
    std::string station;
    std::uint32_t start = 0, end = 0;
    std::uint64_t frames = 0, beacons = 0, samples = 0, newFrames = 0;
    std::uint64_t red = 0, yellow = 0;  // values judged so, each on its own
};

// A row of kChannelsSql or PassesSql, read through the backend's row (Int, Real, Text and
// IsNull by column).
template <typename Row>
ChannelSummary ChannelFromRow(const Row& row);
template <typename Row>
PassSummary PassFromRow(const Row& row) {
    PassSummary p;
    p.station = std::string(row.Text(0));
    p.start = static_cast<std::uint32_t>(row.Int(1));
    p.end = static_cast<std::uint32_t>(row.Int(2));
    p.frames = static_cast<std::uint64_t>(row.Int(3));
    p.beacons = static_cast<std::uint64_t>(row.Int(4));
    p.samples = static_cast<std::uint64_t>(row.Int(5));
    p.newFrames = static_cast<std::uint64_t>(row.Int(6));
    p.red = static_cast<std::uint64_t>(row.Int(7));
    p.yellow = static_cast<std::uint64_t>(row.Int(8));
    return p;
}

// The beacon fields' summaries from the answers to BeaconRangeSql (range(column) for its
// columns: count, first and last time, then each field's smallest and largest value) and
// LastBeaconSql (last(i) for field i).
template <typename Range, typename Last>
void AppendBeaconSummaries(std::vector<ChannelSummary>& out, Range range, Last last) {
    for (std::size_t i = 0; i < kBeaconFields.size(); ++i) {
        ChannelSummary c;
        c.name = std::string(kBeaconFields[i].name);
        c.unit = std::string(kBeaconFields[i].unit);
        c.count = static_cast<std::uint64_t>(range(0));
        c.first = static_cast<std::uint32_t>(range(1));
        c.last = static_cast<std::uint32_t>(range(2));
        c.min = range(3 + 2 * static_cast<int>(i));
        c.max = range(4 + 2 * static_cast<int>(i));
        c.lastValue = last(static_cast<int>(i));
        out.push_back(std::move(c));
    }
}

enum class OutboxState : std::uint8_t { Waiting = 0, Sent = 1, Refused = 2 };

struct OutboxFrame {
    std::int64_t id = 0;
    std::uint32_t time = 0;
    std::string bytes;  // as received: the KISS command byte first
    std::optional<std::int64_t> heardAt;  // ms since 1970, where a live station kept it
};

// A station's outbox of a server: frames waiting, sent and refused, the oldest waiting frame's
// time, and the last error of a frame that still waits or was refused.
struct OutboxSummary {
    std::string server;
    std::uint64_t waiting = 0, sent = 0, refused = 0;
    std::optional<std::uint32_t> oldestWaiting;
    std::string lastError;
};

// A beacon frame as the archive holds it.
struct ArchivedBeacon {
    // Every station that heard it, separated by ",", the one that heard it first first.
    std::string_view station;
    std::uint32_t time = 0;
    std::int64_t length = 0;
    std::string_view bytes;  // its first bytes, as asked
};

// The newest beacon: when, who heard it, its fields (in the order of kBeaconFields) and how
// many of its values were red and yellow when stored.
struct LatestBeacon {
    std::string stations;  // as ArchivedBeacon's
    std::uint32_t time = 0;
    std::array<double, kBeaconValueCount> values{};
    int red = 0, yellow = 0;
};

// Bytes of a text of hex digit pairs.
std::string BytesFromHex(std::string_view hex);

// The storage behind the archive.
class ArchiveStore {
  public:
    virtual ~ArchiveStore() = default;

    // Where the archive is, as the user named it (never with a password).
    virtual const std::string& Location() const = 0;

    // Whether the station's archive holds this log already (a look, no transaction).
    virtual bool HasLog(const LogIdentity& log) = 0;
    // Starts the one transaction of a log. False when the station's archive holds this log
    // already; then nothing is stored and no transaction is open.
    virtual bool BeginLog(const LogIdentity& log) = 0;
    // Stores frames; a frame this station has a reception of already adds nothing.
    virtual void StoreFrames(std::vector<FrameRow>& frames) = 0;
    // Commits what has been stored of the log so far (with its passes): a live capture's
    // frames become visible as they come. ResumeLog opens the log's next transaction.
    virtual void CommitPart() = 0;
    virtual void ResumeLog() = 0;
    // The hash of the whole log, known only once it is complete (a live capture).
    virtual void SetLogHash(const std::string& contentHash) = 0;
    // Brings the station's passes up to date and commits.
    virtual LogStored CommitLog() = 0;
    // Leaves the archive as it was before BeginLog (or the last ResumeLog).
    virtual void RollbackLog() = 0;
    // How long BeginLog and ResumeLog wait for another importer before they throw
    // ArchiveError (by default: SQLite 30 s, PostgreSQL as long as it takes).
    virtual void SetLockWait(std::chrono::milliseconds wait) = 0;
    // Called once a wait for another importer has lasted a second, so that the user hears of it.
    void SetWaitNotice(std::function<void()> notice) { waitNotice_ = std::move(notice); }

    virtual std::vector<ChannelSummary> Channels() = 0;
    // Whether any sample of this channel number is stored.
    virtual bool HasChannel(std::int32_t channel) = 0;
    // Points in time order. Throws ArchiveError for a name that is neither a known channel,
    // a channel number nor a beacon field.
    virtual void Series(const SeriesQuery& query,
                        const std::function<void(const SeriesPoint&)>& point) = 0;
    // The numbers of a series thinned for drawing in `columns` equal spans of the query's
    // from..to (its first to last point where either is open); nothing when it has no numbers.
    virtual ThinnedPoints SeriesForDrawing(const SeriesQuery& query, int columns) = 0;
    // The numbers of a series in frames stored after frame `after` (0: all), in no order; where
    // the database sums them up itself, at least each hour's first, smallest, largest and last.
    // Returns a frame id to ask after next time (a number handed over again is harmless).
    virtual std::int64_t NumbersSince(
        const SeriesQuery& query, std::int64_t after,
        const std::function<void(const PointOrder&, double)>& number) = 0;
    virtual std::vector<PassSummary> Passes() = 0;
    // Every beacon frame in time order with the first `prefix` bytes of its frame.
    virtual void Beacons(int prefix, const std::function<void(const ArchivedBeacon&)>& beacon) = 0;
    virtual std::optional<LatestBeacon> Latest() = 0;
    // Changes when another connection stores something (cheap; for noticing new frames):
    // SQLite's data version of the file, else the frames and receptions counted so far.
    virtual std::string ChangeMark() = 0;

    // The limits the stored levels were judged by; none before an import or relevel stored
    // any. Throws ArchiveError when they no longer parse.
    virtual std::optional<Limits> StoredLimits() = 0;
    // Judges every stored value anew by these limits and keeps them, in one transaction.
    virtual void Relevel(const Limits& limits) = 0;
    // Before an import: the limits its values are judged by. Judges everything anew when they
    // differ from the stored ones; true when it did.
    virtual bool UseLimits(const Limits& limits) = 0;
    // What new frames are judged by: those of UseLimits or Relevel, else the stored ones, else
    // none.
    virtual const Limits& JudgingLimits() = 0;
    // The call signs of the stations, in order.
    virtual std::vector<std::string> Stations() = 0;
    // Ends what the archive is doing on another thread with an ArchiveError there, and
    // refuses what follows: for a program that stops. Safe from any thread.
    virtual void Interrupt() noexcept = 0;

    // The outbox of a server: every frame the station received (from..to, by satellite time, or
    // by the time heard for a frame without one) waits for it, unless it was sent or refused
    // (with resend: those wait again). With heardSince, only frames heard live since then (ms)
    // are looked at, which is quick however large the archive. Returns the frames that wait.
    virtual std::uint64_t QueueOutbox(const std::string& server, const std::string& station,
                                      std::uint32_t from, std::uint32_t to, bool resend,
                                      std::optional<std::int64_t> heardSince) = 0;
    // Up to `count` frames the station queued for the server that wait, in time order, after
    // `after` (frame id within the same time): the bytes as received, and the time sent with
    // them. Only the station's own: another station's frames are its credit to claim.
    virtual std::vector<OutboxFrame> Waiting(const std::string& server, const std::string& station,
                                             std::uint32_t from, std::uint32_t to,
                                             std::size_t count, const OutboxFrame* after) = 0;
    // What an upload would send the server, read only (a dry run): up to `count` frames the
    // station heard from..to that wait, or would wait once queued (with resend: those sent or
    // refused too), in time order after `after`.
    virtual std::vector<OutboxFrame> WouldSend(const std::string& server,
                                               const std::string& station, std::uint32_t from,
                                               std::uint32_t to, bool resend, std::size_t count,
                                               const OutboxFrame* after) = 0;
    // Renames each server of the outbox to key(server) where that differs, in one transaction;
    // a frame both names hold keeps the new name's row.
    virtual void KeyOutboxServers(const std::function<std::string(const std::string&)>& key) = 0;
    // One upload at a time sends a station's frames to a server, so that no frame goes to it
    // twice: true when this store now holds the server for the station (until ReleaseServer or
    // the store's end, a killed program's too), false while another upload does.
    virtual bool ClaimServer(const std::string& server, const std::string& station) = 0;
    virtual void ReleaseServer(const std::string& server, const std::string& station) noexcept = 0;
    // Forgets the station's outbox of the server: what waits, was sent and was refused (an
    // upload to it later queues every frame anew). The number of frames forgotten; throws
    // ArchiveError while an upload sends to it.
    virtual std::uint64_t ForgetServer(const std::string& server, const std::string& station) = 0;
    // What became of a frame sent to the server, kept at once (its own transaction).
    virtual void Mark(const std::string& server, std::int64_t frame, OutboxState state,
                      const std::string& error) = 0;
    // The station's outbox of each of these servers and of any other it queued frames for,
    // read only. With unqueued, the frames it heard that no upload has queued for a server yet
    // count as waiting too.
    virtual std::vector<OutboxSummary> Outbox(const std::string& station,
                                              const std::vector<std::string>& servers,
                                              bool unqueued) = 0;
    // A station's receptions from..to as a run gives them to a consumer of beacons and samples
    // (samples only of these channels; a record's frame is the archive's frame id), in the order
    // the station heard them: beacons first, then samples. `heard`, if given, learns each
    // record's reception time (the one passes are cut by) before the record.
    virtual void Replay(const std::string& station, std::uint32_t from, std::uint32_t to,
                        const std::vector<std::int32_t>& channels, RecordSink& sink,
                        const std::function<void(std::uint32_t)>& heard) = 0;

    // Rows of each table, and a digest of every row of every table: two archives with the
    // same digest hold the same data.
    virtual std::vector<std::pair<std::string, std::uint64_t>> TableRows() = 0;
    virtual std::string ContentDigest() = 0;

  protected:
    // For the backends: how long a wait has lasted so far; says so once after a second.
    void WaitedFor(std::chrono::steady_clock::duration waited, bool& told) const {
        if (!told && waited >= std::chrono::seconds(1) && waitNotice_) {
            told = true;
            waitNotice_();
        }
    }

  private:
    std::function<void()> waitNotice_;
};

// The archive's tables, in the order they are counted and digested, with their keys.
struct ArchiveTable {
    std::string_view name;
    std::string_view orderBy;
};
inline constexpr std::array<ArchiveTable, 11> kArchiveTables = {{
    {"schema_version", "version"},
    {"stations", "id"},
    {"logs", "id"},
    {"frames", "id"},
    {"receptions", "frame_id, log_id, log_offset"},
    {"beacons", "frame_id"},
    {"samples", "frame_id, seq"},
    {"passes", "station_id, start_time"},
    {"limits", "id"},
    {"outbox", "server, frame_id"},
    {"hours", "station_id, field, channel, hour"},
}};

// Folds text into a running 64-bit digest (FNV-1a).
inline std::uint64_t FoldDigest(std::uint64_t h, std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ULL;
    return (h ^ 0xFF) * 0x100000001B3ULL;
}

enum class ArchiveAccess {
    Import,  // created when missing, migrated when older
    Read,    // must exist
};

// Opens the archive at location: a "postgresql://" or "postgres://" URI or a libpq
// connection string ("host=... dbname=...") selects a PostgreSQL server; another URI or
// key=value string is refused; anything else is the path of an SQLite file. Missing folders of
// that path are made only with makeFolders (the default location), never for a path the user
// typed.
std::unique_ptr<ArchiveStore> OpenArchive(const std::string& location, ArchiveAccess access,
                                          bool makeFolders = false);

// $XDG_DATA_HOME/novarik/archive.sqlite, or ~/.local/share/novarik/archive.sqlite.
std::string DefaultArchivePath();

// Why a station's call sign cannot be stored ("is empty", "is longer than 64 characters",
// "has a blank, a control or a non-ASCII character"), or empty when it can.
std::string StationProblem(std::string_view call);
// Call signs are case-insensitive: the archive keeps them in upper case.
std::string StationCall(std::string_view call);

// The station's call from $NOVARIK_STATION, else the host name, in upper case (station.conf's
// `station` comes between them: DefaultStationChoice). When that value cannot be a call,
// `problem` says why and where it came from and the call is "UNKNOWN".
std::string DefaultStation(std::string& problem);

// What a channel name or number given by a user means.
struct SeriesName {
    std::optional<std::int32_t> channel;
    bool known = true;  // a beacon field, or a channel the channel table names
    std::optional<std::size_t> beaconField;
    // A status bit ("status1.11", as limits and alarms name it): 0 or 1 from the beacons.
    std::optional<std::pair<int, int>> statusBit;  // word (1 or 2) and bit (0 the lowest)
    std::string name, unit;
};
std::optional<SeriesName> ResolveSeriesName(std::string_view name);

template <typename Row>
ChannelSummary ChannelFromRow(const Row& row) {
    ChannelSummary c;
    c.channel = static_cast<std::int32_t>(row.Int(0));
    const auto name = ResolveSeriesName(std::to_string(*c.channel));
    c.name = name ? name->name : "";
    c.unit = name ? name->unit : "";
    c.count = static_cast<std::uint64_t>(row.Int(1));
    c.first = static_cast<std::uint32_t>(row.Int(2));
    c.last = static_cast<std::uint32_t>(row.Int(3));
    if (!row.IsNull(4)) c.min = row.Real(4);
    if (!row.IsNull(5)) c.max = row.Real(5);
    if (!row.IsNull(6)) c.lastValue = row.Real(6);
    return c;
}

// A log's path as the archive keeps it: valid UTF-8 as it is, any other byte as \xNN, so that
// a server that takes only UTF-8 text refuses no log for its name.
std::string ArchivedPath(std::string_view path);

// A 128-bit hash of a file's bytes, as 32 hex digits.
std::string HashFile(const std::string& path);
// The 16 bytes that find a frame's bytes again.
std::string FrameDigest(std::string_view bytes);

}  // namespace novarik
