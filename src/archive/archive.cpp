// SPDX-License-Identifier: GPL-3.0-or-later
#include "archive/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/schema.hpp"
#include "archive/sqlite_archive.hpp"
#include "files/user_files.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/shown_text.hpp"
#include "protocol/channel_table.hpp"

#ifdef NOVARIK_WITH_POSTGRESQL
#include "archive/postgres_archive.hpp"
#endif

namespace novarik {

std::optional<SeriesName> ResolveSeriesName(std::string_view name) {
    SeriesName s;
    for (const int word : {1, 2}) {
        const std::string prefix = "status" + std::to_string(word) + ".";
        if (name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view digits = name.substr(prefix.size());
        int bit = -1;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bit);
        if (ec != std::errc() || end != digits.data() + digits.size() || bit < 0 || bit > 15 ||
            digits.size() > 2)
            return std::nullopt;
        s.statusBit = std::pair{word, bit};
        s.name = std::string(name);
        return s;
    }
    if (const auto field = FindBeaconField(name)) {
        s.beaconField = field;
        s.name = std::string(name);
        s.unit = std::string(kBeaconFields[*field].unit);
        return s;
    }
    std::int32_t number = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    const ChannelRow* row = nullptr;
    if (ec == std::errc() && end == name.data() + name.size()) {
        row = &FindChannel(number);
    } else {
        for (const ChannelRow& r : kChannelTable)
            if (r.name == name) row = &r;
        if (row == nullptr) return std::nullopt;
        number = row->channel;
    }
    s.channel = number;
    s.known = row != &kUnknownChannel;
    s.name = row == &kUnknownChannel ? std::string() : std::string(row->name);
    s.unit = std::string(UnitOf(*row));
    return s;
}

std::string BeaconRangeSql() {
    std::string sql = "SELECT count(*), min(time), max(time)";
    for (const BeaconField& f : kBeaconFields)
        sql += ", min(" + std::string(f.name) + "), max(" + std::string(f.name) + ")";
    return sql + " FROM beacons";
}

std::string BeaconInsertSql() {
    std::string sql = "INSERT INTO beacons (frame_id, time, layout, mode, ascii_header";
    for (const BeaconField& field : kBeaconFields) sql.append(", ").append(field.name);
    sql += ", red, yellow) VALUES ($1, $2, $3, $4, $5";
    for (std::size_t i = 0; i < kBeaconFields.size() + 2; ++i) sql += ", $" + std::to_string(6 + i);
    return sql + ")";
}

std::string SqlFor(SqlDialect dialect, std::string_view sql) {
    std::string out(sql);
    if (dialect == SqlDialect::Sqlite) std::replace(out.begin(), out.end(), '$', '?');
    return out;
}

std::string PassesSql(SqlDialect dialect, bool levels) {
    const std::string sums =
        std::string("count(*), sum(f.beacon), sum(f.samples), sum(r.first_heard), ") +
        (levels ? "sum(f.red), sum(f.yellow)" : "0, 0");
    // PostgreSQL is told the plan: each pass read from its station's time index, each of its
    // frames by its key (the LIMIT keeps the frame's lookup from being planned as a join).
    // Joined, the planner matched every reception against every earlier pass (ten thousand
    // passes: minutes; its estimates for a range between two columns cannot tell).
    if (dialect == SqlDialect::Postgres)
        return "SELECT s.call, p.start_time, p.end_time, a.* FROM passes p JOIN stations s ON "
               "s.id = p.station_id CROSS JOIN LATERAL (SELECT " +
               sums +
               " FROM receptions r CROSS JOIN LATERAL (SELECT beacon, samples" +
               (levels ? ", red, yellow" : "") +
               " FROM frames WHERE id = r.frame_id LIMIT 1) f WHERE r.station_id = p.station_id AND "
               "r.time BETWEEN p.start_time AND p.end_time) a WHERE a.count > 0 ORDER BY "
               "p.start_time, s.call";
    return "SELECT s.call, p.start_time, p.end_time, " + sums +
           " FROM passes p JOIN stations s ON s.id = p.station_id JOIN receptions r ON "
           "r.station_id = p.station_id AND r.time BETWEEN p.start_time AND p.end_time JOIN "
           "frames f ON f.id = r.frame_id GROUP BY p.id, s.call, p.start_time, p.end_time ORDER "
           "BY p.start_time, s.call";
}

std::string DigestRowsSql(const ArchiveTable& t) {
    const std::string columns = t.name == "passes" ? "station_id, start_time, end_time" : "*";
    return "SELECT " + columns + " FROM " + std::string(t.name) + " ORDER BY " +
           std::string(t.orderBy);
}

std::string LastBeaconSql() {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < kBeaconFields.size(); ++i)
        sql += (i ? ", " : "") + std::string(kBeaconFields[i].name);
    return sql + " FROM beacons ORDER BY time DESC, frame_id DESC LIMIT 1";
}

namespace {

// What a series reads: the values' columns and the table they come from, with its rows
// limited to the channel and station asked ($3, $4). Column names come from the fixed tables,
// never from the user.
struct SeriesSource {
    std::string raw, value, text, table;
    std::string channel, station;  // the channel's parameter (none for a beacon field); its test
    bool beacon = false;
    std::string param1, param2;

    // " FROM ... WHERE ..." with the times $1..$2. Over the whole span, reading the table (or
    // the channel's entries) straight through beats following the time index row by row, and
    // the times need no look. Without the channel's index, a channel's rows are found by frame.
    std::string From(bool wholeSpanStraight, bool channelIndex = true) const {
        std::string where = wholeSpanStraight ? " WHERE CAST(" + param1 + " AS BIGINT) <= CAST(" +
                                                    param2 + " AS BIGINT)"
                                              : " WHERE time BETWEEN " + param1 + " AND " + param2;
        if (!channel.empty())
            where += (channelIndex ? " AND channel = " : " AND +channel = ") + channel;
        return " FROM " + table + where + station;
    }
};

SeriesSource SeriesFrom(SqlDialect dialect, const SeriesQuery& query, SeriesName& name) {
    const auto resolved = ResolveSeriesName(query.name);
    if (!resolved)
        throw ArchiveError(query.name,
                           "no such channel, beacon field or status bit; "
                           "novarik-cli channels lists those in the archive");
    name = *resolved;
    const bool sqlite = dialect == SqlDialect::Sqlite;
    auto param = [sqlite](int n) { return (sqlite ? "?" : "$") + std::to_string(n); };
    std::string station;
    if (query.station)
        station = sqlite ? " AND frame_id IN (SELECT r.frame_id FROM receptions r WHERE "
                           "r.station_id IN (SELECT id FROM stations WHERE upper(call) = ?3))"
                         : " AND frame_id IN (SELECT r.frame_id FROM receptions r JOIN stations s "
                           "ON s.id = r.station_id WHERE upper(s.call) = $3)";
    if (name.statusBit) {
        // The word's column and the bit's place come from the name as parsed, never as typed.
        const std::string bit = "((status" + std::to_string(name.statusBit->first) + " >> " +
                                std::to_string(name.statusBit->second) + ") & 1)";
        return {bit,     "CAST(" + bit + " AS DOUBLE PRECISION)",
                "NULL",  "beacons",
                {},      station,
                true,    param(1),
                param(2)};
    }
    if (name.beaconField) {
        const BeaconField& f = kBeaconFields[*name.beaconField];
        return {std::string(WordFieldOf(f).name),
                std::string(f.name),
                "NULL",
                "beacons",
                {},
                station,
                true,
                param(1),
                param(2)};
    }
    // A channel of numbers is read from the index alone.
    return {"raw",
            "value",
            HasNumber(FindChannel(*name.channel)) ? "NULL" : "text",
            "samples",
            param(query.station ? 4 : 3),
            station,
            false,
            param(1),
            param(2)};
}

}  // namespace

std::string SeriesSql(SqlDialect dialect, const SeriesQuery& query, SeriesName& name) {
    const SeriesSource s = SeriesFrom(dialect, query, name);
    return "SELECT time, " + s.raw + ", " + s.value + ", " + s.text + s.From(false) +
           (s.beacon ? " ORDER BY time, frame_id" : " ORDER BY time, frame_id, seq");
}

namespace {

// The numbers of the frames stored after `frame` up to the next parameter's: found by frame
// (the channel's index kept out), since they are few; a range bounded on both sides is what a
// server's planner takes to be few without statistics.
std::string SinceSql(const SeriesSource& s, const std::string& v, const std::string& frame,
                     const std::string& upTo) {
    return "SELECT time, frame_id, " + std::string(s.beacon ? "0" : "seq") + ", " + v +
           s.From(true, false) + " AND frame_id > " + frame + " AND frame_id <= " + upTo +
           (s.beacon ? "" : " AND " + v + " IS NOT NULL");
}

}  // namespace

SeriesDrawingSql SeriesForDrawingSql(SqlDialect dialect, const SeriesQuery& query,
                                     SeriesName& name) {
    const SeriesSource s = SeriesFrom(dialect, query, name);
    const bool whole = !query.from && !query.to;
    // Beacon fields are never empty.
    const std::string numbers =
        s.From(whole) + (s.beacon ? "" : " AND " + s.value + " IS NOT NULL");
    // The spans' bounds follow the parameters the rows are limited by.
    const int next = 3 + (query.station ? 1 : 0) + (s.beacon ? 0 : 1);
    const std::string lo = "$" + std::to_string(next), width = "$" + std::to_string(next + 1);
    const std::string& v = s.value;
    // The bounds from the time index alone: a channel's values are all numbers or all texts.
    return {"SELECT min(time), max(time)" + s.From(false),
            "SELECT time, frame_id, " + std::string(s.beacon ? "0" : "seq") + ", " + v + numbers,
            // Arrays compare element by element: the first and last by time, the smallest and
            // largest value each at its earliest time. Time and value are in the channel's
            // index, so the server reads no table for them.
            "SELECT f[1], f[2], lo[2], lo[1], -hi[2], hi[1], l[1], l[2] FROM (SELECT "
            "min(ARRAY[time, " +
                v + "]) AS f, min(ARRAY[" + v + ", time]) AS lo, max(ARRAY[" + v +
                ", -time]) AS hi, max(ARRAY[time, " + v + "]) AS l" + numbers +
                " GROUP BY floor((time - CAST(" + lo + " AS DOUBLE PRECISION)) / CAST(" + width +
                " AS DOUBLE PRECISION))) AS spans",
            SinceSql(s, v, lo, width)};
}

namespace {

// Every station that heard beacon b's frame, the first to hear it first.
std::string HeardBySql(SqlDialect dialect) {
    const bool sqlite = dialect == SqlDialect::Sqlite;
    return sqlite ? "(SELECT group_concat(call, ',') FROM (SELECT s.call FROM receptions r JOIN "
                    "stations s ON s.id = r.station_id WHERE r.frame_id = b.frame_id ORDER BY "
                    "r.first_heard DESC, s.call))"
                  : "(SELECT string_agg(s.call, ',' ORDER BY r.first_heard DESC, s.call) FROM "
                    "receptions r JOIN stations s ON s.id = r.station_id WHERE r.frame_id = "
                    "b.frame_id)";
}

}  // namespace

std::string BeaconRowsSql(SqlDialect dialect, int prefix) {
    const std::string n = std::to_string(prefix);
    const std::string bytes = dialect == SqlDialect::Sqlite
                                  ? "hex(substr(f.bytes, 1, " + n + "))"
                                  : "encode(substring(f.bytes from 1 for " + n + "), 'hex')";
    return "SELECT " + HeardBySql(dialect) + ", b.time, f.length, " + bytes +
           " FROM beacons b JOIN frames f ON f.id = b.frame_id ORDER BY b.time, b.frame_id";
}

std::string LatestBeaconSql(SqlDialect dialect, bool levels) {
    std::string fields;
    for (const BeaconField& f : kBeaconFields) fields.append(", b.").append(f.name);
    return "SELECT " + HeardBySql(dialect) + ", b.time, " + (levels ? "b.red, b.yellow" : "0, 0") +
           fields + " FROM beacons b ORDER BY b.time DESC, b.frame_id DESC LIMIT 1";
}

std::string BytesFromHex(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(HexDigitValue(hex[2 * i]) * 16 + HexDigitValue(hex[2 * i + 1]));
    return out;
}

std::string DefaultArchivePath() {
    const std::string path = UserDataFile("archive.sqlite");
    return path.empty() ? "./novarik/archive.sqlite" : path;
}

std::string StationProblem(std::string_view call) {
    if (call.empty()) return "is empty";
    if (call.size() > 64) return "is longer than 64 characters";
    for (unsigned char c : call)
        // Printed as it is into terminals, CSV and JSON: no escapes, blanks or line breaks.
        if (c < 0x21 || c > 0x7E) return "has a blank, a control or a non-ASCII character";
    return {};
}

std::string StationCall(std::string_view call) {
    std::string upper(call);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

std::string DefaultStation(std::string& problem) {
    std::string call, source;
    if (const char* station = std::getenv("NOVARIK_STATION"); station != nullptr && *station) {
        call = station;
        source = "NOVARIK_STATION";
    } else {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) call = host;
        source = "the host name";
    }
    problem = StationProblem(call);
    if (!problem.empty()) {
        problem = source + " " + problem +
                  ", so it cannot be a station's call sign; give "
                  "--station CALL";
        return "UNKNOWN";
    }
    return StationCall(call);
}

namespace {

// Two independent 64-bit lanes: fast, and far beyond chance collisions between logs or frames.
class Hash128 {
  public:
    void Add(const unsigned char* data, std::size_t n) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            a_ = Mix(a_, w, 0x87C37B91114253D5ULL);
            b_ = Mix(b_, w ^ total_, 0x4CF5AD432745937FULL);
            total_ += 8;
        }
        for (; i < n; ++i, ++total_) {
            a_ = Mix(a_, data[i] + 0x100ULL * total_, 0x87C37B91114253D5ULL);
            b_ = Mix(b_, data[i] ^ total_, 0x4CF5AD432745937FULL);
        }
    }
    std::array<std::uint64_t, 2> Finish() const {
        return {Mix(a_, total_, 0xFF51AFD7ED558CCDULL), Mix(b_, total_, 0xC4CEB9FE1A85EC53ULL)};
    }

  private:
    static std::uint64_t Mix(std::uint64_t h, std::uint64_t w, std::uint64_t k) {
        h ^= w * k;
        h = (h << 31) | (h >> 33);
        return h * 0x9FB21C651E98DF25ULL + 0x2545F4914F6CDD1DULL;
    }
    std::uint64_t a_ = 0x9E3779B97F4A7C15ULL, b_ = 0xC2B2AE3D27D4EB4FULL, total_ = 0;
};

}  // namespace

std::string ArchivedPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        const auto c = static_cast<unsigned char>(path[i]);
        const std::size_t n = Utf8SequenceLength(path.substr(i));
        if (n == 0 || c == 0) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
            ++i;
        } else {
            out.append(path, i, n);
            i += n;
        }
    }
    return out;
}

std::string FrameDigest(std::string_view bytes) {
    Hash128 h;
    h.Add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const auto d = h.Finish();
    std::string out(16, '\0');
    std::memcpy(out.data(), d.data(), 16);
    return out;
}

std::string HashFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ArchiveError(path, std::strerror(errno));
    Hash128 h;
    // Not cleared first: every log imported would pay for a megabyte of zeros.
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    const auto block = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.get() + have, kBlock - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw ArchiveError(path, std::strerror(err));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        // Whole words only, so that the hash is the same however read() cuts the file.
        const std::size_t whole = have / 8 * 8;
        h.Add(block.get(), whole);
        std::memmove(block.get(), block.get() + whole, have - whole);
        have -= whole;
    }
    h.Add(block.get(), have);
    ::close(fd);
    const auto d = h.Finish();
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(d[0]),
                  static_cast<unsigned long long>(d[1]));
    return hex;
}

namespace {

enum class LocationKind { SqliteFile, Postgres, Neither };

// A "postgresql://" URI or a libpq connection string selects a server. Anything else that
// looks like a URI ("scheme:") or a "key=value" string is never taken for a file path: a
// mistyped server location would otherwise become a folder named after it, password and all.
LocationKind KindOf(const std::string& location) {
    if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0)
        return LocationKind::Postgres;
    auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    std::size_t i = 0;
    if (!location.empty() && letter(location[0])) {
        while (i < location.size() &&
               (std::isalnum(static_cast<unsigned char>(location[i])) || location[i] == '+' ||
                location[i] == '.' || location[i] == '-'))
            ++i;
        if (i < location.size() && location[i] == ':') return LocationKind::Neither;
    }
    i = location.find_first_not_of(" \t");
    if (i == std::string::npos) return LocationKind::SqliteFile;
    const std::size_t key = i;
    bool lower = true;
    while (i < location.size() && (letter(location[i]) || location[i] == '_')) {
        lower = lower && !std::isupper(static_cast<unsigned char>(location[i]));
        ++i;
    }
    const std::size_t keyEnd = i;
    while (i < location.size() && (location[i] == ' ' || location[i] == '\t')) ++i;
    if (keyEnd == key || i == location.size() || location[i] != '=')
        return LocationKind::SqliteFile;
    // libpq's keywords are lower case; it checks them itself.
    return lower ? LocationKind::Postgres : LocationKind::Neither;
}

}  // namespace

std::unique_ptr<ArchiveStore> OpenArchive(const std::string& location, ArchiveAccess access,
                                          bool makeFolders) {
    switch (KindOf(location)) {
        case LocationKind::Postgres:
#ifdef NOVARIK_WITH_POSTGRESQL
            return OpenPostgresArchive(location, access);
#else
            throw ArchiveError(location, "this build has no PostgreSQL support");
#endif
        case LocationKind::Neither:
            // Not shown: it may hold a password.
            throw ArchiveError("the archive location",
                               "looks like a URI or a key=value string, but not one of a "
                               "PostgreSQL server (postgresql://USER@HOST/DB or host=HOST "
                               "dbname=DB); it is not taken for a file path either (write "
                               "./NAME for a file)");
        case LocationKind::SqliteFile:
            break;
    }
    return OpenSqliteArchive(location, access, makeFolders);
}

}  // namespace novarik
