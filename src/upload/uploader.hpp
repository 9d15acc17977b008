// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Sends the frames that wait in a server's outbox, one request at a time, in time order. A
// frame is marked sent only once the server took it, so a run stopped or killed at any point
// loses nothing and sends at most the frame in flight again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "upload/http_answer.hpp"
#include "upload/station.hpp"

namespace novarik {

class HttpPoster {
  public:
    virtual ~HttpPoster() = default;
    // POSTs the fields as a form body and as the query string.
    virtual HttpAnswer Post(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& fields) = 0;
};

// libcurl, one connection kept alive per poster: HTTPS verified, proxies from the environment.
// A request ends after `timeout`, or as soon as `stop` says so (it is then tried again later).
std::unique_ptr<HttpPoster> MakeCurlPoster(std::chrono::seconds timeout,
                                           std::function<bool()> stop = {});

// "name=value&..." with every value percent-encoded.
std::string FormText(const std::vector<std::pair<std::string, std::string>>& fields);

struct ServerUpload {
    std::string server;
    std::uint64_t sent = 0, refused = 0, waiting = 0;
    bool gaveUp = false;
    bool busy = false;  // another upload was sending to it, and this one left it alone
    std::string lastError;
};

struct UploadOptions {
    StationSettings station;
    std::string call;  // the archive's station whose receptions are shared
    bool dryRun = false;
    bool resend = false;
    std::uint32_t from = 0, to = UINT32_MAX;
    // Only frames heard live since then are queued (ms); the whole span otherwise.
    std::optional<std::int64_t> heardSince;
    // A server that took nothing for this long is left for the next run.
    std::chrono::milliseconds giveUpAfter{60000};
    std::chrono::milliseconds firstPause{1000}, longestPause{300000};
    std::string version;
    // Hears how a server's upload goes as frames are taken or refused, at most once a second
    // (and once more when the server's frames are done).
    std::function<void(const ServerUpload&)> progress;
};

// Sends what waits for each of the station's servers. `say` hears each request of a dry run
// and each pause; `stop` is asked between requests and while pausing.
std::vector<ServerUpload> UploadFrames(ArchiveStore& store, HttpPoster& poster,
                                       const UploadOptions& options,
                                       const std::function<void(const std::string&)>& say,
                                       const std::function<bool()>& stop);

}  // namespace novarik
