#include "web/web_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "web/page.hpp"
#include "web/uplot_assets.hpp"

namespace novarik {

namespace {

// Whether every piece of the target's query is one NAME=VALUE: the library reads
// "name=a=PCU_BAT_V" as a name of its own choosing rather than refusing it.
bool WellFormedQuery(const std::string& target) {
    const std::size_t query = target.find('?');
    if (query == std::string::npos || query + 1 == target.size()) return true;
    std::string_view rest = std::string_view(target).substr(query + 1);
    while (true) {
        const std::string_view piece = rest.substr(0, rest.find('&'));
        const std::size_t equals = piece.find('=');
        if (equals == 0 || equals == std::string_view::npos ||
            piece.find('=', equals + 1) != std::string_view::npos)
            return false;
        if (piece.size() == rest.size()) return true;
        rest.remove_prefix(piece.size() + 1);
    }
}

// Whether a Host header names the loopback (with a port or without). A request without one
// comes from no browser.
bool LoopbackHost(std::string_view host) {
    if (host.empty()) return true;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        return host.substr(1, close - 1) == "::1" &&
               (rest.empty() ||
                (rest.starts_with(':') && rest.size() > 1 &&
                 rest.find_first_not_of("0123456789", 1) == std::string_view::npos));
    }
    const std::size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
    }
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "127.0.0.1" || lower == "localhost";
}

// What a browser without the token sees.
constexpr const char* kTokenPageHtml =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>NOVARIK-1B "
    "dashboard</title></head><body><h1>NOVARIK-1B dashboard</h1><p>This dashboard asks for "
    "its token. Open the one-time link that <code>novarik-cli serve</code> printed when it "
    "started (each link lets one browser in), or ask the station's operator for one.</p>"
    "</body></html>\n";

}  // namespace

namespace {

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src "
    "'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr const char* kCookie = "novarik_token";

std::string RandomText() {
    unsigned char bytes[24];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Compares in a time that does not depend on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

// The cookie's value for a token: its bytes in hex, so that any token (one with ';', blanks or
// quotes) makes a whole cookie.
std::string CookieOf(const std::string& token) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : token) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

std::string CookieValue(const httplib::Request& req, const std::string& name) {
    const std::string cookies = req.get_header_value("Cookie");
    for (std::size_t at = 0; at < cookies.size();) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos) end = cookies.size();
        std::string pair = cookies.substr(at, end - at);
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// gzip at a quick level. The library's own compression would take brotli at its slowest
// setting for any browser (a second for a large series), so answers that may be large are
// compressed here, under types the library leaves alone.
std::optional<std::string> Gzip(std::string_view body) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out(deflateBound(&z, body.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (done != Z_STREAM_END) return std::nullopt;
    return out;
}

// Sets the body, gzipped when the client takes it. `type` must be one the library does not
// compress itself (a parameter after the type is enough).
void SetBody(const httplib::Request& req, httplib::Response& res, std::string_view body,
             const std::string& type) {
    res.set_header("Vary", "Accept-Encoding");
    if (body.size() > 1024 &&
        req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
        if (auto packed = Gzip(body)) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(std::move(*packed), type.c_str());
            return;
        }
    }
    res.set_content(body.data(), body.size(), type.c_str());
}

}  // namespace

// Workers answer one request each; event streams may hold all but a few of them.
constexpr std::size_t kWorkers = 64;
constexpr int kMostStreams = 48;
constexpr auto kStreamBeat = std::chrono::seconds(3);

struct WebServer::State {
    std::mutex mutex;
    std::set<std::string> oneTime;  // links not yet used
    // New frames: the watcher counts each change of the archive, the event streams wait.
    std::condition_variable changed;
    std::uint64_t generation = 0;
    bool stopping = false;
    int streams = 0;  // event streams open
    // Run began serving, and has returned: a Stop between the two must end the listening,
    // which may not have begun when Stop first asks.
    bool serving = false, served = false;
    std::thread watcher;
};

bool IsLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool ParseListen(const std::string& text, ServeOptions& options, std::string& error) {
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) {
            error = "--listen '" + text + "' is not [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            error = "--listen '" + text + "' is not HOST:PORT (such as 127.0.0.1:8080)";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    int p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (host.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 ||
        p > 65535) {
        error = "--listen '" + text + "' is not HOST:PORT (such as 127.0.0.1:8080)";
        return false;
    }
    options.host = host;
    options.port = p;
    return true;
}

WebServer::WebServer(Dashboard& dashboard, ServeOptions options)
    : dashboard_(dashboard),
      options_(std::move(options)),
      state_(std::make_unique<State>()),
      server_(std::make_unique<httplib::Server>()) {
    httplib::Server& s = *server_;
    s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // A port another program listens on is refused: the library's default would share it
    // (SO_REUSEPORT), and answers would alternate between two archives.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    s.set_payload_max_length(64 * 1024);
    s.set_default_headers({{"Content-Security-Policy", kPolicy},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"X-Frame-Options", "DENY"}});
    // Every request shows the token when there is one; a one-time link sets it as a cookie.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            return httplib::Server::HandlerResponse::Handled;
        }
        // Two lengths for one request (request smuggling through a proxy) are refused.
        if (req.has_header("Content-Length") && req.has_header("Transfer-Encoding")) {
            res.status = 400;
            res.set_content("{\"error\":\"Content-Length and Transfer-Encoding together\"}",
                            "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!options_.token) {
            // Without a token only this machine may ask, by a name of the loopback: a page
            // elsewhere whose host name is pointed at 127.0.0.1 (DNS rebinding) may not.
            if (LoopbackHost(req.get_header_value("Host")))
                return httplib::Server::HandlerResponse::Unhandled;
            res.status = 403;
            res.set_content(
                "{\"error\":\"this dashboard answers to 127.0.0.1, [::1] and "
                "localhost only\"}",
                "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string& token = *options_.token;
        if (req.path == "/" && req.has_param("key")) {
            const std::string key = req.get_param_value("key");
            bool valid = false;
            {
                std::lock_guard lock(state_->mutex);
                for (const std::string& k : state_->oneTime)
                    if (SameSecret(k, key)) valid = true;
                // A HEAD (a chat program's link preview) leaves the link to the viewer.
                if (req.method == "HEAD") {
                    res.status = valid ? 200 : 401;
                    return httplib::Server::HandlerResponse::Handled;
                }
                if (valid) state_->oneTime.erase(key);
            }
            if (valid) {
                res.set_header("Set-Cookie", std::string(kCookie) + "=" + CookieOf(token) +
                                                 "; Path=/; HttpOnly; SameSite=Strict");
                res.set_redirect("/");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // The scheme's name is case-insensitive.
        const std::string bearer = req.get_header_value("Authorization");
        const bool isBearer =
            bearer.size() > 7 && bearer[6] == ' ' &&
            std::equal(bearer.begin(), bearer.begin() + 6, "bearer", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            });
        if ((isBearer && SameSecret(bearer.substr(7), token)) ||
            SameSecret(CookieValue(req, kCookie), CookieOf(token)))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        // A browser opening the page is told how to get in; a program gets JSON.
        if (req.path == "/") {
            res.set_content(kTokenPageHtml, "text/html; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        res.set_content(
            "{\"error\":\"a token is needed (Authorization: Bearer, or the link "
            "printed at start)\"}",
            "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    auto page = [](std::string_view body, const char* type) {
        return [body, type](const httplib::Request&, httplib::Response& res) {
            res.set_content(body.data(), body.size(), type);
        };
    };
    s.Get("/", page(kPageHtml, "text/html; charset=utf-8"));
    s.Get("/app.js", page(kPageJs, "text/javascript; charset=utf-8"));
    s.Get("/style.css", page(kPageCss, "text/css; charset=utf-8"));
    // Browsers ask for an icon; there is none, and that is no error.
    s.Get("/favicon.ico",
          [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/uplot.js", [](const httplib::Request& req, httplib::Response& res) {
        SetBody(req, res, kUplotJs, "application/javascript; charset=utf-8");
    });
    s.Get("/uplot.css", page(kUplotCss, "text/css; charset=utf-8"));
    // Server-sent events: "frames" whenever frames reach the archive, a comment now and then
    // so that proxies keep the stream open.
    s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
        if (!req.params.empty()) {
            res.status = 400;
            res.set_content("{\"error\":\"no parameters\"}", "application/json");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        std::uint64_t seen;
        {
            std::lock_guard lock(state_->mutex);
            // Each stream holds a worker: beyond these the others answer the rest.
            if (state_->streams >= kMostStreams) {
                res.status = 503;
                res.set_header("Retry-After", "10");
                res.set_content(
                    "{\"error\":\"too many pages follow the archive live; try again shortly\"}",
                    "application/json");
                return;
            }
            ++state_->streams;
            seen = state_->generation;
        }
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seen](std::size_t, httplib::DataSink& sink) mutable {
                std::unique_lock lock(state_->mutex);
                // A comment every few seconds: a closed page's stream fails to write and ends.
                state_->changed.wait_for(lock, kStreamBeat, [&] {
                    return state_->stopping || state_->generation != seen;
                });
                if (state_->stopping) return false;
                const bool news = state_->generation != seen;
                seen = state_->generation;
                lock.unlock();
                const std::string event =
                    news ? "event: frames\ndata: " + std::to_string(seen) + "\n\n" : ": awake\n\n";
                return sink.write(event.data(), event.size());
            },
            [this](bool) {
                std::lock_guard lock(state_->mutex);
                --state_->streams;
            });
    });
    s.Get(R"(/api/[a-z]+)", [this](const httplib::Request& req, httplib::Response& res) {
        if (!WellFormedQuery(req.target)) {
            res.status = 400;
            res.set_header("Cache-Control", "no-store");
            res.set_content(
                "{\"error\":\"every parameter is NAME=VALUE, an = in a value written %3D\"}",
                "application/json");
            return;
        }
        WebParams params(req.params.begin(), req.params.end());
        WebAnswer a;
        try {
            a = dashboard_.Answer(req.path, params);
        } catch (const ArchiveError& e) {
            a.status = 503;
            a.body = "{\"error\":\"the archive cannot be read\"}";
            (void)e;
        }
        res.status = a.status;
        res.set_header("Cache-Control", "no-store");
        if (a.type.find("csv") != std::string::npos)
            res.set_header("Content-Disposition", "attachment; filename=\"series.csv\"");
        SetBody(req, res, a.body, a.type);
    });
}

WebServer::~WebServer() = default;

bool WebServer::Bind(std::string& error) {
    if (!IsLoopback(options_.host) && !options_.token) {
        error = "--listen " + options_.host +
                ": beyond the loopback only with --token-file (every request then shows the "
                "token)";
        return false;
    }
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.host);
    } else {
        port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) {
        error = "--listen " + options_.host + ":" + std::to_string(options_.port) +
                ": cannot listen there (in use, or not an address of this machine)";
        return false;
    }
    return true;
}

std::vector<std::string> LinkHosts(const std::string& listenHost) {
    std::vector<std::string> hosts;
    const bool any4 = listenHost == "0.0.0.0", any6 = listenHost == "::";
    if (any4 || any6) {
        ifaddrs* all = nullptr;
        if (::getifaddrs(&all) == 0) {
            for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
                if (i->ifa_addr == nullptr) continue;
                const int family = i->ifa_addr->sa_family;
                if (family != AF_INET && (family != AF_INET6 || !any6)) continue;
                char text[INET6_ADDRSTRLEN] = {};
                const void* at =
                    family == AF_INET
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                        : static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
                if (::inet_ntop(family, at, text, sizeof text) == nullptr) continue;
                const std::string host(text);
                // Link-local IPv6 addresses need a zone no browser takes in a URL.
                if (family == AF_INET6 && host.rfind("fe80:", 0) == 0) continue;
                hosts.push_back(host);
            }
            ::freeifaddrs(all);
        }
    }
    if (hosts.empty()) hosts.push_back(listenHost);
    return hosts;
}

std::vector<std::string> WebServer::OneTimeLinks() {
    if (!options_.token) return {};
    const std::string key = RandomText();
    {
        std::lock_guard lock(state_->mutex);
        state_->oneTime.insert(key);
    }
    std::vector<std::string> links;
    for (const std::string& h : LinkHosts(options_.host)) {
        const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
        links.push_back("http://" + host + ":" + std::to_string(port_) + "/?key=" + key);
    }
    return links;
}

void WebServer::Run() {
    std::unique_lock start(state_->mutex);
    if (state_->stopping) return;
    state_->serving = true;
    // Notices new frames by the archive's own change mark, twice a second.
    state_->watcher = std::thread([this] {
        std::string last;
        bool first = true;
        std::unique_lock lock(state_->mutex);
        while (!state_->stopping) {
            lock.unlock();
            std::string mark;
            try {
                mark = dashboard_.ChangeMark();
            } catch (const ArchiveError&) {
                mark = last;  // tried again at the next look
            }
            lock.lock();
            if (!first && mark != last) {
                ++state_->generation;
                state_->changed.notify_all();
            }
            first = false;
            last = mark;
            state_->changed.wait_for(lock, std::chrono::milliseconds(500),
                                     [this] { return state_->stopping; });
        }
    });
    start.unlock();
    server_->listen_after_bind();
    std::lock_guard lock(state_->mutex);
    state_->served = true;
    state_->changed.notify_all();
}

void WebServer::Stop() {
    std::thread watcher;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        watcher = std::move(state_->watcher);
    }
    state_->changed.notify_all();
    if (watcher.joinable()) watcher.join();
    // A stop before the server listens is lost on it: asked again until Run has returned.
    std::unique_lock lock(state_->mutex);
    while (state_->serving && !state_->served) {
        lock.unlock();
        server_->stop();
        lock.lock();
        state_->changed.wait_for(lock, std::chrono::milliseconds(20),
                                 [this] { return state_->served; });
    }
}

}  // namespace novarik
