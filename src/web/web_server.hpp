#pragma once

// The dashboard over HTTP (cpp-httplib): the page, built into the program, and the JSON API.
// Read-only; listens on the loopback unless told otherwise, and beyond it only with a token,
// which every request then shows (a bearer token, or the cookie a one-time link sets).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/dashboard.hpp"

namespace httplib {
class Server;
}

namespace novarik {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::optional<std::string> token;  // asked of every request when set
};

// "HOST:PORT" ("127.0.0.1:8080", "[::1]:8080", "0.0.0.0:8080"); false with the reason.
bool ParseListen(const std::string& text, ServeOptions& options, std::string& error);
// Whether the host is this machine's loopback only.
bool IsLoopback(const std::string& host);
// The hosts a link to a server listening on `listenHost` names, which a viewer can reach: the
// host itself, or for every address (0.0.0.0, ::) each of the machine's.
std::vector<std::string> LinkHosts(const std::string& listenHost);

class WebServer {
  public:
    WebServer(Dashboard& dashboard, ServeOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the address; false with the reason when it cannot. Refuses an address beyond
    // the loopback without a token.
    bool Bind(std::string& error);
    int Port() const { return port_; }
    // Links that let a browser in once between them (it then keeps a cookie), none without a
    // token: one for the address it listens on, or on every address (0.0.0.0, ::) one for
    // each of the machine's.
    std::vector<std::string> OneTimeLinks();
    // Serves until Stop (from another thread or a signal's watcher).
    void Run();
    void Stop();

  private:
    struct State;
    Dashboard& dashboard_;
    ServeOptions options_;
    int port_ = 0;
    std::unique_ptr<State> state_;
    std::unique_ptr<httplib::Server> server_;
};

}  // namespace novarik
