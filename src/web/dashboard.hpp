// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The dashboard's JSON API over an archive, read-only: every answer a JSON array of the rows the
// command line's JSON Lines give (or one object), every parameter checked, every answer
// bounded. Knows nothing of HTTP: the server hands it a path and the query's parameters.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "limits/limits.hpp"

namespace novarik {

struct WebAnswer {
    int status = 200;
    // With a parameter, so that the server's library leaves the compressing to the server.
    std::string type = "application/json; charset=utf-8";
    std::string body;
    // Set when the answer holds only part of what was asked: says which part.
    std::string capped;
};

using WebParams = std::multimap<std::string, std::string>;

// Most points a series answer holds, whatever is asked: a screen shows no more.
inline constexpr int kMostSeriesPoints = 20000;
// Most rows a list of passes or alarms holds: what one answer costs stays bounded whatever the
// span (the rest is said in the X-Novarik-Capped header).
inline constexpr std::size_t kMostRows = 5000;

class Dashboard {
  public:
    // `open` opens the archive for reading; connections are kept and shared between requests.
    Dashboard(std::function<std::unique_ptr<ArchiveStore>()> open, Limits limits);

    // Answers GET path?params. Unknown paths 404; bad parameters 400 with {"error": "..."}.
    WebAnswer Answer(const std::string& path, const WebParams& params);
    // Changes when frames have been stored since the last call (one connection of its own,
    // for one watcher). Throws ArchiveError.
    std::string ChangeMark();
    // Reads the hours of these series ahead of the first request for their whole span (what
    // the page shows first); an archive that fails is left to the requests to report.
    void Prepare(const std::vector<std::string>& names);
    // Ends the answers being made (their queries cancelled: they answer 503) and refuses new
    // ones: a server that stops never waits for a query. Safe from any thread.
    void Interrupt();

  private:
    // A pooled connection lent to one answer: known while lent, so that a stop can reach it.
    struct Lent {
        Dashboard* dashboard = nullptr;
        void operator()(ArchiveStore* store) const;
    };
    using Store = std::unique_ptr<ArchiveStore, Lent>;
    WebAnswer Latest();
    WebAnswer Passes();
    WebAnswer Channels();
    WebAnswer Series(const WebParams& params);
    WebAnswer Alarms(const WebParams& params);

    // A connection of the pool for the length of one answer; one not given back (an answer
    // that failed) is closed.
    Store Take();
    void Give(Store store);

    // A series over the whole span thinned from hours kept here, each brought up to date from
    // the frames stored since it was last drawn: a million numbers are read once, not at every
    // drawing. None when the columns are narrower than an hour.
    std::optional<ThinnedPoints> FromHours(ArchiveStore& store, const std::string& name,
                                           int columns);
    struct Hours {
        std::mutex mutex;
        std::int64_t after = 0;  // the frames read so far
        HourBuckets hours;
    };

    std::function<std::unique_ptr<ArchiveStore>()> open_;
    Limits limits_;
    std::mutex hoursMutex_;
    std::map<std::string, std::unique_ptr<Hours>> hours_;  // by the series' name
    std::mutex mutex_;
    std::vector<std::unique_ptr<ArchiveStore>> idle_;
    std::set<ArchiveStore*> lent_;
    bool interrupted_ = false;
    std::unique_ptr<ArchiveStore> watched_;
};

// {"error": "..."} with status 400.
WebAnswer BadRequest(const std::string& why);

}  // namespace novarik
