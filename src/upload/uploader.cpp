// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/uploader.hpp"

#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "archive/run_time_library.hpp"
#include "formatting/number_text.hpp"
#include "upload/sids.hpp"

namespace novarik {

namespace {

constexpr char kLibCurl[] = "libcurl.so.4";

// libcurl, loaded when the first request is made rather than with the program: with TLS,
// Kerberos, LDAP and SSH behind it, it would more than triple the libraries every decode
// starts with. Filled once, then only read.
struct LibCurl {
    decltype(&::curl_global_init) globalInit;
    decltype(&::curl_easy_init) init;
    decltype(&::curl_easy_cleanup) cleanup;
    decltype(&::curl_easy_setopt) setopt;
    decltype(&::curl_easy_perform) perform;
    decltype(&::curl_easy_getinfo) getinfo;
    decltype(&::curl_easy_strerror) strerror;
    decltype(&::curl_easy_escape) escape;
    decltype(&::curl_free) free;
};

// Throws ArchiveError when libcurl cannot be loaded.
const LibCurl& Curl() {
    static const LibCurl lib = [] {
        const RunTimeLibrary handle(kLibCurl, "libcurl4");
        LibCurl curl{};
        handle.Load(curl.globalInit, "curl_global_init");
        handle.Load(curl.init, "curl_easy_init");
        handle.Load(curl.cleanup, "curl_easy_cleanup");
        handle.Load(curl.setopt, "curl_easy_setopt");
        handle.Load(curl.perform, "curl_easy_perform");
        handle.Load(curl.getinfo, "curl_easy_getinfo");
        handle.Load(curl.strerror, "curl_easy_strerror");
        handle.Load(curl.escape, "curl_easy_escape");
        handle.Load(curl.free, "curl_free");
        curl.globalInit(CURL_GLOBAL_DEFAULT);
        return curl;
    }();
    return lib;
}

// Keeps the start of a body; once that is full the transfer ends (libcurl's write error, which
// Post takes for a whole answer).
struct BodyStart {
    std::string* body;
    bool full = false;
};
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* start) {
    auto& s = *static_cast<BodyStart*>(start);
    const std::size_t n = size * count;
    const std::size_t room = kReasonBytes - std::min(kReasonBytes, s.body->size());
    s.body->append(data, std::min(n, room));
    if (n <= room) return n;
    s.full = true;
    return 0;
}

// libcurl opens its sockets inheritable: a program started meanwhile must not hold one.
int CloseOnExec(void*, curl_socket_t fd, curlsocktype) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

// Asked while a request waits: a stop ends it at once instead of after the timeout.
int Progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& asked = *static_cast<const std::function<bool()>*>(stop);
    return asked && asked() ? 1 : 0;
}

class CurlPoster final : public HttpPoster {
  public:
    CurlPoster(std::chrono::seconds timeout, std::function<bool()> stop)
        : timeout_(timeout), stop_(std::move(stop)) {
        curl_ = Curl().init();
    }
    ~CurlPoster() override { Curl().cleanup(curl_); }

    HttpAnswer Post(const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& fields) override {
        HttpAnswer answer;
        if (curl_ == nullptr) {
            answer.error = "libcurl could not start";
            return answer;
        }
        const std::string form = FormText(fields);
        // A user and password go beside the URL, as written: no character of theirs can be
        // read as part of it.
        std::string user, password;
        const std::string bare = WithoutUserInfo(url, user, password);
        const bool credentials = bare.size() != url.size();
        Curl().setopt(curl_, CURLOPT_USERNAME, credentials ? user.c_str() : nullptr);
        Curl().setopt(curl_, CURLOPT_PASSWORD, credentials ? password.c_str() : nullptr);
        const std::string target = bare + (bare.find('?') == std::string::npos ? "?" : "&") + form;
        char error[CURL_ERROR_SIZE] = "";
        Curl().setopt(curl_, CURLOPT_URL, target.c_str());
        Curl().setopt(curl_, CURLOPT_POSTFIELDS, form.c_str());
        Curl().setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
        Curl().setopt(curl_, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
        Curl().setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        Curl().setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        Curl().setopt(curl_, CURLOPT_ERRORBUFFER, error);
        Curl().setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
        BodyStart start{&answer.body};
        Curl().setopt(curl_, CURLOPT_WRITEDATA, &start);
        Curl().setopt(curl_, CURLOPT_SOCKOPTFUNCTION, CloseOnExec);
        Curl().setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        Curl().setopt(curl_, CURLOPT_XFERINFOFUNCTION, Progress);
        Curl().setopt(curl_, CURLOPT_XFERINFODATA, &stop_);
        const std::string agent = "novarik-cli/" + version_;
        Curl().setopt(curl_, CURLOPT_USERAGENT, agent.c_str());
        const CURLcode code = Curl().perform(curl_);
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && start.full)) {
            answer.error = error[0] != '\0' ? error : Curl().strerror(code);
            answer.body.clear();
            return answer;
        }
        Curl().getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
        return answer;
    }

  private:
    CURL* curl_ = nullptr;
    std::chrono::seconds timeout_;
    std::function<bool()> stop_;
    std::string version_ = NOVARIK_VERSION;
};

// Pauses up to `pause`, asking `stop` now and then; false when stopped.
bool Pause(std::chrono::milliseconds pause, const std::function<bool()>& stop) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (stop && stop()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    return !(stop && stop());
}

// Gives a claimed server back however the upload to it ends.
struct ServerRelease {
    ArchiveStore* store;
    const std::string& server;
    const std::string& station;
    ServerRelease(ArchiveStore* s, const std::string& name, const std::string& call)
        : store(s), server(name), station(call) {}
    ServerRelease(const ServerRelease&) = delete;
    ServerRelease& operator=(const ServerRelease&) = delete;
    ~ServerRelease() {
        if (store) store->ReleaseServer(server, station);
    }
};

}  // namespace

std::unique_ptr<HttpPoster> MakeCurlPoster(std::chrono::seconds timeout,
                                           std::function<bool()> stop) {
    return std::make_unique<CurlPoster>(timeout, std::move(stop));
}

std::string FormText(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string form;
    for (const auto& [name, value] : fields) {
        char* escaped = Curl().escape(nullptr, value.c_str(), static_cast<int>(value.size()));
        form += (form.empty() ? "" : "&") + name + "=" + (escaped ? escaped : "");
        Curl().free(escaped);
    }
    return form;
}

std::vector<ServerUpload> UploadFrames(ArchiveStore& store, HttpPoster& poster,
                                       const UploadOptions& options,
                                       const std::function<void(const std::string&)>& say,
                                       const std::function<bool()>& stop) {
    std::vector<ServerUpload> out;
    // Rows an older version kept under a URL with its credentials are keyed anew.
    if (!options.dryRun)
        store.KeyOutboxServers([](const std::string& url) { return ShownServer(url); });
    for (const std::string& server : options.station.servers) {
        ServerUpload& up = out.emplace_back();
        up.server = ShownServer(server);
        // The archive knows a server by its URL without credentials; only the request has them.
        const std::string& key = up.server;
        // Two uploads of a station's frames to one server at once would each send every frame.
        if (!options.dryRun && !store.ClaimServer(key, options.call)) {
            up.busy = true;
            continue;
        }
        const ServerRelease release{options.dryRun ? nullptr : &store, key, options.call};
        // A dry run reads what would be sent and changes nothing.
        if (!options.dryRun)
            up.waiting = store.QueueOutbox(key, options.call, options.from, options.to,
                                           options.resend, options.heardSince);
        std::optional<OutboxFrame> last;
        // A server given up on sooner than the first pause is tried again within that time.
        const auto firstPause = std::min(options.firstPause, options.giveUpAfter);
        std::chrono::milliseconds pause = firstPause;
        auto progress = std::chrono::steady_clock::now();
        auto told = progress - std::chrono::seconds(1);
        bool untold = false;
        bool stopped = false;
        std::string refusal;  // what stays of the errors once a frame tried again is taken
        while (!stopped && !up.gaveUp) {
            const std::vector<OutboxFrame> batch =
                options.dryRun ? store.WouldSend(key, options.call, options.from, options.to,
                                                 options.resend, 256, last ? &*last : nullptr)
                               : store.Waiting(key, options.call, options.from, options.to, 256,
                                               last ? &*last : nullptr);
            if (batch.empty()) break;
            for (const OutboxFrame& f : batch) {
                const auto fields =
                    SidsFields(options.station, f.bytes, SidsMillis(f), options.version);
                if (options.dryRun) {
                    if (say) say("POST " + up.server + " " + FormText(fields));
                    ++up.waiting;
                    last = f;
                    continue;
                }
                for (;;) {
                    if (stop && stop()) {
                        stopped = true;
                        break;
                    }
                    const HttpAnswer a = poster.Post(server, fields);
                    // A request a stop cut short is no answer of the server's.
                    if (a.status == 0 && stop && stop()) {
                        stopped = true;
                        break;
                    }
                    if (a.status >= 200 && a.status < 300) {
                        store.Mark(key, f.id, OutboxState::Sent, {});
                        up.lastError = refusal;
                        ++up.sent;
                        --up.waiting;
                    } else if (a.status == 400) {
                        // The server will never take this frame: its reason is kept.
                        refusal = up.lastError = AnswerReason(a);
                        store.Mark(key, f.id, OutboxState::Refused, up.lastError);
                        ++up.refused;
                        --up.waiting;
                    } else {
                        up.lastError = AnswerReason(a);
                        store.Mark(key, f.id, OutboxState::Waiting, up.lastError);
                        if (std::chrono::steady_clock::now() - progress >= options.giveUpAfter) {
                            up.gaveUp = true;
                            break;
                        }
                        if (say)
                            say(up.server + ": " + up.lastError + "; trying again in " +
                                DecimalText(static_cast<double>(pause.count()) / 1000.0, '.') +
                                " s");
                        if (!Pause(pause, stop)) {
                            stopped = true;
                            break;
                        }
                        pause = std::min(pause * 2, options.longestPause);
                        continue;
                    }
                    progress = std::chrono::steady_clock::now();
                    pause = firstPause;
                    if (options.progress && progress - told >= std::chrono::seconds(1)) {
                        options.progress(up);
                        told = progress;
                        untold = false;
                    } else {
                        untold = true;
                    }
                    break;
                }
                if (stopped || up.gaveUp) break;
                last = f;
            }
        }
        if (untold && options.progress) options.progress(up);
    }
    return out;
}

}  // namespace novarik
