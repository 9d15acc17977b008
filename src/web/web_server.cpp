// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/web_server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "url/url.hpp"
#include "web/page.hpp"
#include "web/request_target.hpp"
#include "web/uplot_assets.hpp"

namespace novarik {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A request's header and body arrive whole within this, or the connection is closed: a client
// that drips its header (or says nothing) holds a socket, never a worker.
constexpr auto kRequestTime = std::chrono::seconds(5);
// An answer is taken within this, or the connection is closed.
constexpr auto kWriteTime = std::chrono::seconds(10);
constexpr std::size_t kHeaderBytes = 64 * 1024;
constexpr std::size_t kHeaderLines = 200;
constexpr std::size_t kBodyBytes = 64 * 1024;
// A comment on every event stream this often: a closed page's stream fails and is closed.
constexpr auto kStreamBeat = std::chrono::seconds(3);
// Beats a stream's write may stay unfinished (its page no longer reads) before it is closed.
constexpr int kStalledBeats = 3;
// What a stream may have waiting to be sent; more means its page has stopped reading.
constexpr std::size_t kStreamBacklog = 64 * 1024;
// Threads that answer API questions; the archive is the limit, not the threads. The newest
// beacon has threads of its own, so that it never waits behind a span of years.
constexpr std::size_t kCostlyThreads = 6;
constexpr std::size_t kQuickThreads = 2;
// An answer this large leaves its room to the system once sent, not to the next answer.
constexpr std::size_t kLargeAnswer = 1024 * 1024;

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src "
    "'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr const char* kCookie = "novarik_session";
// Browsers let in at once: beyond, the oldest session ends (its browser asks for a new link).
constexpr std::size_t kMostSessions = 1000;
constexpr const char* kJson = "application/json; charset=utf-8";

// What a browser without the token sees.
constexpr const char* kTokenPageHtml =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>NOVARIK-1B "
    "dashboard</title></head><body><h1>NOVARIK-1B dashboard</h1><p>This dashboard asks for "
    "its token. Open the one-time link that <code>novarik-cli serve</code> printed when it "
    "started (each link lets one browser in), or ask the station's operator for one.</p>"
    "</body></html>\n";

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The host name a Host header names, lower case, without its port or brackets; nothing when
// the header is no host[:port].
std::optional<std::string> HostName(std::string_view host) {
    std::string_view name = host, port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (port.find_first_not_of("0123456789") != std::string_view::npos || name.empty())
        return std::nullopt;
    return Lower(name);
}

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
bool SameSecret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

std::string CookieValue(std::string_view cookies, const std::string& name) {
    for (std::size_t at = 0; at < cookies.size();) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string_view::npos) end = cookies.size();
        std::string_view pair = cookies.substr(at, end - at);
        while (pair.starts_with(' ')) pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        at = end + 1;
    }
    return {};
}

// gzip at a quick level: answers that may be large (a series, the plotting library).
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

// What an answer needs of its request, kept apart so that it can be built on another thread.
struct Asked {
    unsigned version = 11;
    bool keepAlive = true;
    bool head = false;
    bool gzip = false;  // the client takes gzip
};

Asked AskedOf(const Request& req) {
    const auto encodings = req[http::field::accept_encoding];
    return {req.version(), req.keep_alive(), req.method() == http::verb::head,
            encodings.find("gzip") != beast::string_view::npos};
}

Response Answer(const Asked& asked, unsigned status, std::string_view type, std::string body) {
    Response res{static_cast<http::status>(status), asked.version};
    res.set("Content-Security-Policy", kPolicy);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::x_frame_options, "DENY");
    if (!type.empty()) res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.keep_alive(asked.keepAlive);
    return res;
}

// Ready to send: the length set, and for HEAD the body left out.
Response Finished(const Asked& asked, Response res) {
    res.prepare_payload();
    if (asked.head) {
        const std::size_t length = res.body().size();
        res.body().clear();
        res.content_length(length);
    }
    return res;
}

Response JsonError(const Asked& asked, unsigned status, std::string_view why) {
    Response res = Answer(asked, status, kJson, "{\"error\":\"" + std::string(why) + "\"}");
    res.set(http::field::cache_control, "no-store");
    return res;
}

// Gzipped when it is worth it and the client takes it.
Response Packed(const Asked& asked, unsigned status, std::string_view type, std::string body) {
    if (asked.gzip && body.size() > 1024) {
        if (auto packed = Gzip(body)) {
            Response res = Answer(asked, status, type, std::move(*packed));
            res.set(http::field::content_encoding, "gzip");
            res.set(http::field::vary, "Accept-Encoding");
            return res;
        }
    }
    Response res = Answer(asked, status, type, std::move(body));
    res.set(http::field::vary, "Accept-Encoding");
    return res;
}

}  // namespace

class WebServer::Impl {
  public:
    class Session;

    Impl(Dashboard& dashboard, ServeOptions options, ServeLimits limits)
        : dashboard_(dashboard),
          options_(std::move(options)),
          limits_(limits),
          acceptor_(ioc_),
          beat_(ioc_),
          retry_(ioc_),
          costly_(kCostlyThreads),
          quick_(kQuickThreads),
          uplotGzip_(Gzip(kUplotJs).value_or(std::string())) {}
    ~Impl() {
        Stop();
        // Answers being made finish here; what they post back is dropped with the loop.
        costly_.pool.join();
        quick_.pool.join();
    }

    bool Bind(std::string& error);
    std::vector<std::string> OneTimeLinks();
    void Run();
    void Stop();
    int port = 0;

  private:
    friend class Session;
    // Answers waiting for a worker, by the address that asked, taken in turns: one client's
    // hundred questions wait behind each other, not in front of everyone else's.
    struct Lane {
        explicit Lane(std::size_t threads) : threads(threads), pool(threads) {}
        std::size_t threads, running = 0;
        std::map<std::string, std::deque<std::function<void()>>> waiting;
        std::string turn;  // the address served last
        asio::thread_pool pool;
    };
    void Queue(Lane& lane, const std::string& address, std::function<void()> job);
    void Pump(Lane& lane);
    void Accept();
    void Admit(tcp::socket socket);
    void Beat();
    void Announce(std::uint64_t generation);
    void Forget(Session* session);
    std::shared_ptr<Session> Held(Session* session) {
        const auto found = sessions_.find(session);
        return found == sessions_.end() ? nullptr : found->second.lock();
    }
    // The answer to a request that needs no archive, or nothing when it goes to the workers
    // or becomes an event stream.
    std::optional<Response> Route(const std::shared_ptr<Session>& session, const Request& req);
    std::optional<Response> Refusal(const Request& req, const Asked& asked, const std::string& path,
                                    const WebParams& params);

    Dashboard& dashboard_;
    ServeOptions options_;
    ServeLimits limits_;
    asio::io_context ioc_{1};
    tcp::acceptor acceptor_;
    asio::steady_timer beat_;
    asio::steady_timer retry_;  // accepting again after the process ran out of descriptors
    std::set<std::string> allowedHosts_;
    // The loop's own: sessions open, by address, and the streams among them.
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
    std::map<std::string, std::size_t> byAddress_, streamsByAddress_, answersByAddress_;
    std::set<Session*> streams_;
    std::size_t answersInFlight_ = 0;
    std::uint64_t generation_ = 0;
    bool stopped_ = false;
    // Shared with the threads that make one-time links and watch the archive.
    std::mutex mutex_;
    std::set<std::string> oneTime_;  // keys not yet used
    std::deque<std::string> browsers_;  // sessions let in by a key, oldest first
    std::condition_variable stopping_;
    bool stopping_flag_ = false;
    std::thread watcher_;
    Lane costly_, quick_;
    const std::string uplotGzip_;
};

// One client's connection: requests read and answered in turn (pipelined ones too), or an
// event stream. Lives on the loop's thread; the workers only hold it while they answer.
class WebServer::Impl::Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Impl& server, tcp::socket socket, std::string address)
        : address(std::move(address)), server_(server), stream_(std::move(socket)) {}

    void Start() { Read(); }
    void Send(Response res) {
        auto shared = std::make_shared<Response>(std::move(res));
        const bool keep = shared->keep_alive();
        stream_.expires_after(kWriteTime);
        http::async_write(
            stream_, *shared,
            [self = shared_from_this(), shared, keep](beast::error_code ec, std::size_t) {
                if (ec || !keep) return self->Close();
                self->Read();
            });
    }
    // Begins the event stream with its header.
    void Stream(const Asked& asked) {
        streaming_ = true;
        http::response<http::empty_body> head{http::status::ok, asked.version};
        head.set(http::field::content_type, "text/event-stream");
        head.set(http::field::cache_control, "no-store");
        head.set("X-Content-Type-Options", "nosniff");
        head.keep_alive(false);
        std::ostringstream text;
        text << head.base();
        stream_.expires_never();
        Push(text.str() + ": open\n\n");
        // A page that goes away ends its stream at once; a page sends nothing on it.
        stream_.async_read_some(
            asio::buffer(sink_),
            [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
    }
    void Push(const std::string& text) {
        if (closed_) return;
        if (queued_.size() + text.size() > kStreamBacklog) return Close();
        queued_ += text;
        if (!writing_) WriteQueued();
    }
    // At each beat: a comment, or the stream's end when its writes no longer finish.
    void Beat() {
        if (writing_) {
            if (++stalled_ >= kStalledBeats) Close();
            return;
        }
        stalled_ = 0;
        Push(": awake\n\n");
    }
    void Close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
        server_.Forget(this);
    }
    bool Streaming() const { return streaming_; }

    const std::string address;

  private:
    void Read() {
        if (closed_) return;
        parser_.emplace();
        parser_->header_limit(kHeaderBytes);
        parser_->body_limit(kBodyBytes);
        // A large request's room is given back before the next.
        if (buffer_.capacity() > 16 * 1024 && buffer_.size() == 0) buffer_.shrink_to_fit();
        stream_.expires_after(kRequestTime);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->Received(ec); });
    }
    void Received(beast::error_code ec) {
        if (closed_) return;
        if (ec) {
            const Asked asked;
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
                return Refuse(JsonError(asked, 431, "the request's header is over 64 KB"));
            if (ec == http::error::body_limit)
                return Refuse(JsonError(asked, 413, "the request's body is over 64 KB"));
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
                return Refuse(JsonError(asked, 400, "that is no HTTP request"));
            return Close();  // gone, or too slow
        }
        const Request req = parser_->release();
        parser_.reset();
        if (auto res = server_.Route(shared_from_this(), req)) Send(std::move(*res));
    }
    // Answers and closes: what follows such a request cannot be trusted.
    void Refuse(Response res) {
        res.keep_alive(false);
        res.prepare_payload();
        Send(std::move(res));
    }
    void WriteQueued() {
        writing_ = true;
        out_ = std::move(queued_);
        queued_.clear();
        asio::async_write(stream_.socket(), asio::buffer(out_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->writing_ = false;
                              self->stalled_ = 0;
                              if (ec) return self->Close();
                              if (!self->queued_.empty()) self->WriteQueued();
                          });
    }

    Impl& server_;
    beast::tcp_stream stream_;
    // Room for a whole header and body at most: a longer request is refused, not kept.
    beast::flat_buffer buffer_{kHeaderBytes + kBodyBytes + 4096};
    std::optional<http::request_parser<http::string_body>> parser_;
    bool closed_ = false, streaming_ = false, writing_ = false;
    int stalled_ = 0;
    std::string queued_, out_;
    char sink_[64];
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

bool ParsePublicUrl(const std::string& text, ServeOptions& options, std::string& error) {
    const auto url = ParseUrl(text);
    const auto scheme = url ? Lower(url->scheme) : std::string();
    if (!url || (scheme != "http" && scheme != "https") || !url->host || url->host->empty() ||
        url->userInfo || url->query || url->fragment) {
        error = "--public-url '" + text +
                "' is not http(s)://HOST[:PORT][/PATH] (such as https://station.example/dash)";
        return false;
    }
    std::string at = text;
    while (at.ends_with('/')) at.pop_back();
    options.publicUrl = at;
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

bool WebServer::Impl::Bind(std::string& error) {
    if (!IsLoopback(options_.host) && !options_.token) {
        error = "--listen " + options_.host +
                ": beyond the loopback only with --token-file (every request then shows the "
                "token)";
        return false;
    }
    const std::string where = "--listen " + options_.host + ":" + std::to_string(options_.port);
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    const auto found =
        resolver.resolve(options_.host, std::to_string(options_.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        error = where + ": not an address of this machine";
        return false;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    // A port that another program listens on is refused (no SO_REUSEPORT): two servers on
    // one port would take turns answering from two archives.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = where + ": cannot listen there (" +
                (ec == asio::error::address_in_use ? std::string("another program listens there")
                                                   : ec.message()) +
                ")";
        beast::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    port = acceptor_.local_endpoint().port();
    // Host names answered: a page elsewhere whose name is pointed at this machine (DNS
    // rebinding) is not.
    allowedHosts_ = {"localhost", "127.0.0.1", "::1"};
    for (const std::string& h : LinkHosts(options_.host)) allowedHosts_.insert(Lower(h));
    if (options_.publicUrl) {
        if (const auto url = ParseUrl(*options_.publicUrl); url && url->host)
            allowedHosts_.insert(Lower(*url->host));
    }
    return true;
}

std::vector<std::string> WebServer::Impl::OneTimeLinks() {
    if (!options_.token) return {};
    const std::string key = RandomText();
    {
        std::lock_guard lock(mutex_);
        oneTime_.insert(key);
    }
    if (options_.publicUrl) return {*options_.publicUrl + "/?key=" + key};
    std::vector<std::string> links;
    for (const std::string& h : LinkHosts(options_.host)) {
        const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
        links.push_back("http://" + host + ":" + std::to_string(port) + "/?key=" + key);
    }
    return links;
}

void WebServer::Impl::Run() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_flag_) return;
        // Notices new frames by the archive's own change mark, twice a second.
        watcher_ = std::thread([this] {
            std::string last;
            bool first = true;
            std::unique_lock lock(mutex_);
            while (!stopping_flag_) {
                lock.unlock();
                std::string mark;
                try {
                    mark = dashboard_.ChangeMark();
                } catch (const ArchiveError&) {
                    mark = last;  // tried again at the next look
                }
                lock.lock();
                if (!first && mark != last) asio::post(ioc_, [this] { Announce(++generation_); });
                first = false;
                last = mark;
                stopping_.wait_for(lock, std::chrono::milliseconds(500),
                                   [this] { return stopping_flag_; });
            }
        });
    }
    Accept();
    Beat();
    ioc_.run();
}

void WebServer::Impl::Stop() {
    std::thread watcher;
    {
        std::lock_guard lock(mutex_);
        if (stopping_flag_) return;
        stopping_flag_ = true;
        watcher = std::move(watcher_);
    }
    stopping_.notify_all();
    // The queries being answered are cancelled: the workers end at once, not when a span of
    // years has been read.
    dashboard_.Interrupt();
    if (watcher.joinable()) watcher.join();
    // On the loop: every connection closed, nothing waited for. Before Run, Run does it first.
    asio::post(ioc_, [this] {
        stopped_ = true;
        beast::error_code ec;
        acceptor_.close(ec);
        beat_.cancel();
        retry_.cancel();
        std::vector<std::shared_ptr<Session>> open;
        for (auto& [raw, weak] : sessions_)
            if (auto s = weak.lock()) open.push_back(s);
        for (auto& s : open) s->Close();
        ioc_.stop();
    });
}

void WebServer::Impl::Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (stopped_ || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: a moment's rest rather than a busy loop.
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([this](beast::error_code e) {
                if (!e) Accept();
            });
            return;
        }
        Admit(std::move(socket));
        Accept();
    });
}

void WebServer::Impl::Admit(tcp::socket socket) {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    const std::string address = peer.address().to_string();
    // Beyond these a client gets a closed socket: answering costs what refusing would save.
    if (sessions_.size() >= limits_.connections ||
        byAddress_[address] >= limits_.connectionsPerAddress) {
        socket.close(ec);
        return;
    }
    auto session = std::make_shared<Session>(*this, std::move(socket), address);
    sessions_.emplace(session.get(), session);
    ++byAddress_[address];
    session->Start();
}

void WebServer::Impl::Forget(Session* session) {
    if (sessions_.erase(session) == 0) return;
    if (--byAddress_[session->address] == 0) byAddress_.erase(session->address);
    if (streams_.erase(session) > 0 && --streamsByAddress_[session->address] == 0)
        streamsByAddress_.erase(session->address);
}

void WebServer::Impl::Beat() {
    for (Session* s : std::vector<Session*>(streams_.begin(), streams_.end()))
        if (auto held = Held(s)) held->Beat();
    beat_.expires_after(kStreamBeat);
    beat_.async_wait([this](beast::error_code ec) {
        if (!ec && !stopped_) Beat();
    });
}

void WebServer::Impl::Announce(std::uint64_t generation) {
    const std::string event = "event: frames\ndata: " + std::to_string(generation) + "\n\n";
    for (Session* s : std::vector<Session*>(streams_.begin(), streams_.end()))
        if (auto held = Held(s)) held->Push(event);
}

std::optional<Response> WebServer::Impl::Refusal(const Request& req, const Asked& asked,
                                                 const std::string& path, const WebParams& params) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        Response res = JsonError(asked, 405, "only GET and HEAD");
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    // Two lengths for one request (request smuggling through a proxy) are refused.
    // What follows either on the connection cannot be trusted: it is closed.
    const Asked closing{asked.version, false, asked.head, asked.gzip};
    if (req.count(http::field::content_length) > 0 && req.count(http::field::transfer_encoding) > 0)
        return JsonError(closing, 400, "Content-Length and Transfer-Encoding together");
    if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > kHeaderLines)
        return JsonError(closing, 431, "the request has over 200 header lines");
    // A request without a Host comes from no browser.
    const auto host = req[http::field::host];
    if (!host.empty()) {
        const auto name = HostName(std::string_view(host.data(), host.size()));
        if (!name || allowedHosts_.count(*name) == 0)
            return JsonError(asked, 403,
                             "this dashboard does not answer to that host name (serve "
                             "--public-url names the one viewers use)");
    }
    if (!options_.token) return std::nullopt;
    const std::string& token = *options_.token;
    if (path == "/" && params.count("key") > 0) {
        const std::string& key = params.find("key")->second;
        bool valid = false;
        {
            std::lock_guard lock(mutex_);
            for (const std::string& k : oneTime_)
                if (SameSecret(k, key)) valid = true;
            // A HEAD (a chat program's link preview) leaves the link to the viewer.
            if (valid && !asked.head) oneTime_.erase(key);
        }
        if (valid && asked.head) return Answer(asked, 200, "text/html; charset=utf-8", {});
        if (valid) {
            // A value of its own, not the token: a cookie read from a browser's store lets that
            // browser's session in, never a program with the bearer token.
            const std::string session = RandomText();
            {
                std::lock_guard lock(mutex_);
                browsers_.push_back(session);
                if (browsers_.size() > kMostSessions) browsers_.pop_front();
            }
            const bool https = options_.publicUrl && Lower(*options_.publicUrl).starts_with("https:");
            Response res = Answer(asked, 302, "", {});
            res.set(http::field::set_cookie, std::string(kCookie) + "=" + session +
                                                 "; Path=/; HttpOnly; SameSite=Strict" +
                                                 (https ? "; Secure" : ""));
            // Relative, so that behind a proxy's path (https://station.example/dash/) the page
            // stays under it.
            res.set(http::field::location, "./");
            return res;
        }
    }
    // The scheme's name is case-insensitive.
    const auto bearer = req[http::field::authorization];
    const bool isBearer = bearer.size() > 7 && bearer[6] == ' ' &&
                          Lower(std::string_view(bearer.data(), 6)) == "bearer";
    if (isBearer && SameSecret(std::string_view(bearer.data() + 7, bearer.size() - 7), token))
        return std::nullopt;
    const std::string cookie = CookieValue(
        std::string_view(req[http::field::cookie].data(), req[http::field::cookie].size()),
        kCookie);
    if (!cookie.empty()) {
        bool known = false;
        std::lock_guard lock(mutex_);
        for (const std::string& s : browsers_) known |= SameSecret(s, cookie);
        if (known) return std::nullopt;
    }
    // A browser opening the page is told how to get in; a program gets JSON.
    Response res = path == "/" ? Answer(asked, 401, "text/html; charset=utf-8", kTokenPageHtml)
                               : JsonError(asked, 401,
                                           "a token is needed (Authorization: Bearer, or the "
                                           "link printed at start)");
    res.set(http::field::www_authenticate, "Bearer");
    return res;
}

std::optional<Response> WebServer::Impl::Route(const std::shared_ptr<Session>& session,
                                               const Request& req) {
    const Asked asked = AskedOf(req);
    std::string path, why;
    WebParams params;
    const auto target = req.target();
    if (!ParseTarget(std::string_view(target.data(), target.size()), path, params, why))
        return Finished(asked, JsonError(asked, 400, why));
    if (auto refused = Refusal(req, asked, path, params))
        return Finished(asked, std::move(*refused));
    auto page = [&](std::string_view body, const char* type) {
        return Finished(asked, Answer(asked, 200, type, std::string(body)));
    };
    if (path == "/") return page(kPageHtml, "text/html; charset=utf-8");
    if (path == "/app.js") return page(kPageJs, "text/javascript; charset=utf-8");
    if (path == "/follow.js") return page(kFollowJs, "text/javascript; charset=utf-8");
    if (path == "/events.js") return page(kEventsJs, "text/javascript; charset=utf-8");
    if (path == "/style.css") return page(kPageCss, "text/css; charset=utf-8");
    if (path == "/uplot.css") return page(kUplotCss, "text/css; charset=utf-8");
    // Browsers ask for an icon; there is none, and that is no error.
    if (path == "/favicon.ico") return Finished(asked, Answer(asked, 204, "", {}));
    if (path == "/uplot.js") {
        const char* type = "application/javascript; charset=utf-8";
        if (!asked.gzip || uplotGzip_.empty()) return page(kUplotJs, type);
        Response res = Answer(asked, 200, type, uplotGzip_);
        res.set(http::field::content_encoding, "gzip");
        res.set(http::field::vary, "Accept-Encoding");
        return Finished(asked, std::move(res));
    }
    // Server-sent events: "frames" whenever frames reach the archive, a comment every few
    // seconds so that a closed page's stream is noticed.
    if (path == "/api/events") {
        if (!params.empty()) return Finished(asked, JsonError(asked, 400, "no parameters"));
        if (streams_.size() >= limits_.streams ||
            streamsByAddress_[session->address] >= limits_.streamsPerAddress) {
            Response res =
                JsonError(asked, 503, "too many pages follow the archive live; try again shortly");
            res.set(http::field::retry_after, "10");
            return Finished(asked, std::move(res));
        }
        streams_.insert(session.get());
        ++streamsByAddress_[session->address];
        session->Stream(asked);
        return std::nullopt;
    }
    if (!path.starts_with("/api/")) return Finished(asked, JsonError(asked, 404, "no such page"));
    // Questions wait for the archive on the workers, a bounded number of them, and a bounded
    // share of them from one address.
    if (answersInFlight_ >= limits_.answersInFlight ||
        answersByAddress_[session->address] >= limits_.answersPerAddress) {
        if (answersByAddress_[session->address] == 0) answersByAddress_.erase(session->address);
        Response res = JsonError(asked, 503, "the dashboard is busy; try again shortly");
        res.set(http::field::retry_after, "1");
        return Finished(asked, std::move(res));
    }
    ++answersInFlight_;
    ++answersByAddress_[session->address];
    Lane& lane = path == "/api/latest" ? quick_ : costly_;
    Queue(lane, session->address,
          [this, &lane, session, asked, path = std::move(path), params = std::move(params)] {
              WebAnswer a;
              try {
                  a = dashboard_.Answer(path, params);
              } catch (const ArchiveError&) {
                  a.status = 503;
                  a.type = kJson;
                  a.body = "{\"error\":\"the archive cannot be read\"}";
              }
              const bool large = a.body.size() > kLargeAnswer;
              Response res =
                  Packed(asked, static_cast<unsigned>(a.status), a.type, std::move(a.body));
              res.set(http::field::cache_control, "no-store");
              if (!a.capped.empty()) res.set("X-Novarik-Capped", a.capped);
              if (a.type.find("csv") != std::string::npos)
                  res.set(http::field::content_disposition, "attachment; filename=\"series.csv\"");
              auto shared = std::make_shared<Response>(Finished(asked, std::move(res)));
              asio::post(ioc_, [this, &lane, session, shared, large]() mutable {
                  --answersInFlight_;
                  if (--answersByAddress_[session->address] == 0)
                      answersByAddress_.erase(session->address);
                  --lane.running;
                  session->Send(std::move(*shared));
                  shared.reset();
                  Pump(lane);
                  // The heap keeps what a large answer freed for the next one; given back.
                  if (large) ::malloc_trim(0);
              });
          });
    return std::nullopt;
}

void WebServer::Impl::Queue(Lane& lane, const std::string& address, std::function<void()> job) {
    lane.waiting[address].push_back(std::move(job));
    Pump(lane);
}

void WebServer::Impl::Pump(Lane& lane) {
    while (lane.running < lane.threads && !lane.waiting.empty() && !stopped_) {
        // The next address after the one served last, round the addresses.
        auto next = lane.waiting.upper_bound(lane.turn);
        if (next == lane.waiting.end()) next = lane.waiting.begin();
        lane.turn = next->first;
        std::function<void()> job = std::move(next->second.front());
        next->second.pop_front();
        if (next->second.empty()) lane.waiting.erase(next);
        ++lane.running;
        asio::post(lane.pool, std::move(job));
    }
}

WebServer::WebServer(Dashboard& dashboard, ServeOptions options, ServeLimits limits)
    : impl_(std::make_unique<Impl>(dashboard, std::move(options), limits)) {}
WebServer::~WebServer() = default;
bool WebServer::Bind(std::string& error) {
    return impl_->Bind(error);
}
int WebServer::Port() const {
    return impl_->port;
}
std::vector<std::string> WebServer::OneTimeLinks() {
    return impl_->OneTimeLinks();
}
void WebServer::Run() {
    impl_->Run();
}
void WebServer::Stop() {
    impl_->Stop();
}

}  // namespace novarik
