// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/live_source.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <mutex>
#include <thread>

#include "kiss/frame_edges.hpp"

namespace novarik {

namespace {

// The dashboard's server is on Boost.Asio too: one Asio in the program.
namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Turns an address given as text into a checked endpoint, then holds a connection to it on a
// thread of its own and hands the received bytes to callbacks. Connect leads through Up into a
// loop of Read and Received. An error or a silent line leads to Lost, which closes the connection
// and sets a timer that calls Connect again. A generation number tells handlers of a connection
// that is gone from those of the present one. Connection state is touched on that thread alone
// once it runs; the status is shared with other threads under a mutex.
constexpr char kSourceHint[] =
    "SOURCE is the HOST:PORT of a KISS server or a serial device such as /dev/ttyUSB0";

// The speeds a serial port can be set to.
constexpr unsigned kStandardBauds[] = {
    50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Why the device at path can be no TNC, or empty. A device that is not there (yet) may be
// plugged in later, so the session waits for it.
std::string SerialProblem(const std::string& path) {
    struct stat st {};
    // An empty answer means "no objection", so a path that cannot be looked up passes here.
    if (::stat(path.c_str(), &st) != 0) return {};
    if (!S_ISCHR(st.st_mode))
        return "'" + path + "' is " +
               (S_ISDIR(st.st_mode)    ? "a folder"
                : S_ISFIFO(st.st_mode) ? "a FIFO"
                : S_ISREG(st.st_mode)  ? "a regular file"
                                       : "not a character device") +
               ", not a serial port; " + kSourceHint;
    // Reached for character devices only. O_NONBLOCK keeps the open from waiting for a carrier
    // signal, and O_NOCTTY keeps the port from becoming the program's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};  // busy or not ours yet: connecting says why, and tries again
    const bool tty = ::isatty(fd) == 1;
    ::close(fd);
    // A character device need not be a terminal: /dev/null gets this far and is refused here.
    if (!tty) return "'" + path + "' is a device but not a serial port; " + kSourceHint;
    return {};
}

}  // namespace

// A leading slash alone selects a serial device. Anything else must be host and port; the port
// number is checked here, the host only when it is resolved. The speed matters, and is checked,
// for a device only.
std::optional<LiveEndpoint> ParseEndpoint(const std::string& text, unsigned baud,
                                          std::string& error) {
    LiveEndpoint e;
    e.baud = baud;
    if (!text.empty() && text[0] == '/') {
        if (std::find(std::begin(kStandardBauds), std::end(kStandardBauds), baud) ==
            std::end(kStandardBauds)) {
            error = std::to_string(baud) +
                    " is not a serial speed; give a standard one such as 9600, 19200 or 115200";
            return std::nullopt;
        }
        if (error = SerialProblem(text); !error.empty()) return std::nullopt;
        e.serial = true;
        e.device = text;
        return e;
    }
    // The last colon is the separator, because an IPv6 host has colons of its own: "[::1]:8001"
    // splits into "[::1]" and "8001". An empty host (":8001") or an empty port ("tnc:") is
    // refused.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "'" + text + "' is neither HOST:PORT nor a serial device; " + kSourceHint;
        return std::nullopt;
    }
    e.host = text.substr(0, colon);
    // The brackets only set an IPv6 address apart from the port and are no part of it: "[::1]"
    // becomes "::1".
    if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']')
        e.host = e.host.substr(1, e.host.size() - 2);
    e.port = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(e.port.data(), e.port.data() + e.port.size(), port);
    // from_chars stops at the first character that is no digit, so the end must be compared too:
    // "80a" yields 80 but stops short. "70000" parses and fails the range; a number too large for
    // unsigned fails through ec.
    if (ec != std::errc() || end != e.port.data() + e.port.size() || port == 0 || port > 65535) {
        error = "'" + e.port + "' is not a port number (1 to 65535)";
        return std::nullopt;
    }
    return e;
}

std::string LiveStatus::Text() const {
    std::string t;
    switch (state) {
        case State::Connecting:
            t = "connecting to " + endpoint;
            break;
        case State::Connected:
            t = "connected to " + endpoint;
            break;
        case State::WaitingToReconnect:
            // Rounded up to whole seconds, so a short pause does not show as 0: 1000 ms gives 1,
            // 1500 ms gives 2.
            t = "no connection to " + endpoint + " (" + reason + "); trying again in " +
                std::to_string((retryIn.count() + 999) / 1000) + " s";
            break;
        case State::Stopped:
            t = everConnected ? "disconnected from " + endpoint
                              : "stopped; never connected to " + endpoint +
                                    (reason.empty() ? "" : " (" + reason + ")");
            break;
    }
    t += ", " + std::to_string(frames) + " frames";
    if (lastFrame) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - *lastFrame);
        t += ", last " + std::to_string(age.count()) + " s ago";
    }
    return t;
}

// The order of members matters: io is declared before the resolver, sockets and timers built on
// it, so it is destroyed after them. The thread must have been joined before this is destroyed.
struct LiveSource::Impl {
    LiveEndpoint endpoint;
    Callbacks callbacks;
    LiveTiming timing;

    asio::io_context io;
    asio::ip::tcp::resolver resolver{io};
    asio::ip::tcp::socket socket{io};
    asio::serial_port serial{io};
    asio::steady_timer retryTimer{io};
    asio::steady_timer silenceTimer{io};
    std::array<std::uint8_t, 4096> buffer{};
    std::chrono::milliseconds nextRetry{0};
    KissFrameEdges edges;  // frames counted as they end
    // Read and set on the source's thread only, like generation, nextRetry and edges, so these
    // need no lock.
    bool stopping = false;
    std::uint64_t generation = 0;  // of the current connection; stale handlers see a newer one

    mutable std::mutex statusMutex;
    LiveStatus status;
    std::thread thread;

    void SetStatus(LiveStatus::State state, const std::string& reason = {}) {
        LiveStatus copy;
        {
            std::lock_guard lock(statusMutex);
            status.state = state;
            status.endpoint = endpoint.Name();
            if (state == LiveStatus::State::Connected) status.everConnected = true;
            // A stop keeps why the device or TNC could never be reached.
            const bool keep = state == LiveStatus::State::WaitingToReconnect ||
                              (state == LiveStatus::State::Stopped && !status.everConnected);
            if (!reason.empty() || !keep) status.reason = reason;
            status.retryIn = nextRetry;
            copy = status;
        }
        // Called with a copy after the lock is released, so a callback may itself ask for Status()
        // without deadlock.
        if (callbacks.status) callbacks.status(copy);
    }

    void Connect() {
        if (stopping) return;
        ++generation;
        SetStatus(LiveStatus::State::Connecting);
        if (endpoint.serial) {
            error_code ec;
            serial.open(endpoint.device, ec);
            if (!ec) serial.set_option(asio::serial_port_base::baud_rate(endpoint.baud), ec);
            if (!ec) {
                serial.set_option(asio::serial_port_base::character_size(8), ec);
                serial.set_option(
                    asio::serial_port_base::parity(asio::serial_port_base::parity::none), ec);
                serial.set_option(
                    asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one), ec);
                serial.set_option(asio::serial_port_base::flow_control(
                                      asio::serial_port_base::flow_control::none),
                                  ec);
                // Only opening the port and setting its speed decide success; a device that
                // refuses one of the other settings is used all the same.
                ec = {};
            }
            if (ec) return Lost(ec.message());
            Up();
            return;
        }
        const std::uint64_t gen = generation;
        resolver.async_resolve(
            endpoint.host, endpoint.port, [this, gen](const error_code& ec, auto results) {
                // Lost and Stop raise the generation, so a result that arrives after either is
                // dropped here and cannot act on a later connection.
                if (gen != generation || stopping) return;
                if (ec) return Lost(ec.message());
                asio::async_connect(socket, results,
                                    [this, gen](const error_code& ec2, const auto&) {
                                        if (gen != generation || stopping) return;
                                        if (ec2) return Lost(ec2.message());
                                        KeepAlive();
                                        Up();
                                    });
            });
    }

    // A peer that vanishes without a word is noticed within about 25 seconds.
    void KeepAlive() {
        socket.set_option(asio::socket_base::keep_alive(true));
        const int fd = socket.native_handle();
        // Asio opens sockets inheritable; no program the session starts may hold the TNC's.
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        // Ten idle seconds, then three probes five seconds apart: 10 + 3 * 5 = 25 seconds.
        const int idle = 10, interval = 5, count = 3;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        // In milliseconds. Keepalive probes an idle connection; this limits how long sent data may
        // stay unacknowledged.
        const unsigned userTimeout = 25000;
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
        socket.set_option(asio::ip::tcp::no_delay(true));
    }

    void Up() {
        // The pause is not reset here: a server that accepts and closes at once would be
        // called every second for ever. Only a connection that brings frames resets it.
        edges.Reset();
        // Called before the first Read, so the receiver has closed off the old stream before bytes
        // of the new one reach it.
        if (callbacks.connected) callbacks.connected();
        SetStatus(LiveStatus::State::Connected);
        ArmSilence();
        Read();
    }

    // Called when a connection comes up and after each read that brought bytes. Setting a new
    // expiry cancels the wait before it, whose handler then gets an error and returns.
    void ArmSilence() {
        if (timing.silence.count() <= 0) return;
        const std::uint64_t gen = generation;
        silenceTimer.expires_after(timing.silence);
        silenceTimer.async_wait([this, gen](const error_code& ec) {
            if (ec || gen != generation || stopping) return;
            Lost("nothing received for " + std::to_string(timing.silence.count()) + " ms");
        });
    }

    void Read() {
        const std::uint64_t gen = generation;
        auto handler = [this, gen](const error_code& ec, std::size_t n) {
            if (gen != generation || stopping) return;
            // Bytes that came along with an error are delivered first, then the connection is
            // given up.
            if (n > 0) Received(n);
            if (ec) return Lost(ec == asio::error::eof ? "closed by the other side" : ec.message());
            // The next read starts only after Received has returned, because the callback's span
            // points into the one shared buffer.
            Read();
        };
        if (endpoint.serial)
            serial.async_read_some(asio::buffer(buffer), handler);
        else
            socket.async_read_some(asio::buffer(buffer), handler);
    }

    void Received(std::size_t n) {
        const std::span<const std::uint8_t> bytes(buffer.data(), n);
        // A frame may be spread over several reads, and one read may end several; edges carries
        // the state across, and only frames that end here are counted.
        const std::uint64_t frames = edges.Take(bytes);
        if (frames > 0) {
            nextRetry = std::chrono::milliseconds(0);
            // No status callback is made here: the new count shows in Status() or with the next
            // change of state.
            std::lock_guard lock(statusMutex);
            status.frames += frames;
            status.lastFrame = std::chrono::steady_clock::now();
        }
        ArmSilence();
        if (callbacks.bytes) callbacks.bytes(bytes);
    }

    void Lost(const std::string& reason) {
        // Raised before closing, so that handlers the close aborts see a stale generation and do
        // not report a second loss.
        ++generation;
        error_code ignored;
        socket.close(ignored);
        serial.close(ignored);
        silenceTimer.cancel();
        if (stopping) return;
        // With the default timing, failures in a row wait 1, 2, 4, 8, 16 and then 30 seconds, as
        // 32 is over the maximum.
        nextRetry =
            nextRetry.count() == 0 ? timing.firstRetry : std::min(nextRetry * 2, timing.maxRetry);
        SetStatus(LiveStatus::State::WaitingToReconnect, reason);
        retryTimer.expires_after(nextRetry);
        retryTimer.async_wait([this](const error_code& ec) {
            if (!ec) Connect();
        });
    }
};

LiveSource::LiveSource(LiveEndpoint endpoint, Callbacks callbacks, LiveTiming timing)
    : impl_(std::make_unique<Impl>()) {
    impl_->endpoint = std::move(endpoint);
    impl_->callbacks = std::move(callbacks);
    impl_->timing = timing;
    impl_->status.endpoint = impl_->endpoint.Name();
    Impl* impl = impl_.get();
    // Posted rather than called, so that connecting and its callbacks run on the source's thread.
    // The fields above are set before that thread exists and need no lock.
    asio::post(impl->io, [impl] { impl->Connect(); });
    impl_->thread = std::thread([impl] {
        // Keeps run() from returning when no operation is pending; Stop ends it with io.stop().
        auto guard = asio::make_work_guard(impl->io);
        impl->io.run();
    });
}

LiveSource::~LiveSource() {
    Stop();
}

// Must not be called from a callback, since those run on the thread that is joined here. A second
// call, such as the destructor's after an explicit Stop, finds nothing to join and returns.
void LiveSource::Stop() {
    if (!impl_->thread.joinable()) return;
    Impl* impl = impl_.get();
    // Asio's sockets and timers are not for use from two threads at once, so the closing is done
    // on the thread that uses them.
    asio::post(impl->io, [impl] {
        impl->stopping = true;
        ++impl->generation;
        error_code ignored;
        impl->resolver.cancel();
        impl->socket.close(ignored);
        impl->serial.close(ignored);
        impl->retryTimer.cancel();
        impl->silenceTimer.cancel();
        // The last callback: it runs before the loop is stopped, and so before Stop returns.
        impl->SetStatus(LiveStatus::State::Stopped);
        impl->io.stop();
    });
    impl_->thread.join();
}

// Returns a copy taken under the lock, callable from any thread.
LiveStatus LiveSource::Status() const {
    std::lock_guard lock(impl_->statusMutex);
    return impl_->status;
}

}  // namespace novarik
