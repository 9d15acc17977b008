// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The dashboard over HTTP: the page, built into the program, and the JSON API. Read-only;
// listens on the loopback unless told otherwise, and beyond it only with a token, which every
// request then shows (a bearer token, or the cookie a one-time link sets).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/dashboard.hpp"

namespace novarik {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::optional<std::string> token;  // asked of every request when set
    // Where viewers reach the server when that is not the listening address (a proxy, a
    // name): "https://station.example/dash". Links name it, and its host is answered.
    std::optional<std::string> publicUrl;
};

// How much the server takes on at once; beyond these a client gets a 503 or a closed socket.
struct ServeLimits {
    std::size_t connections = 2048;
    std::size_t connectionsPerAddress = 600;
    std::size_t streams = 1000;  // event streams open
    std::size_t streamsPerAddress = 300;
    std::size_t answersInFlight = 64;  // API questions being answered or waiting
    std::size_t answersPerAddress = 32;  // half: a proxy or a NAT brings a whole team as one
};

// "HOST:PORT" ("127.0.0.1:8080", "[::1]:8080", "0.0.0.0:8080"); false with the reason.
bool ParseListen(const std::string& text, ServeOptions& options, std::string& error);
// "http(s)://HOST[:PORT][/PATH]" into options.publicUrl; false with the reason.
bool ParsePublicUrl(const std::string& text, ServeOptions& options, std::string& error);
// Whether the host is this machine's loopback only.
bool IsLoopback(const std::string& host);
// The hosts a link to a server listening on `listenHost` names, which a viewer can reach: the
// host itself, or for every address (0.0.0.0, ::) each of the machine's.
std::vector<std::string> LinkHosts(const std::string& listenHost);

class WebServer {
  public:
    WebServer(Dashboard& dashboard, ServeOptions options, ServeLimits limits = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the address; false with the reason when it cannot (another program listens
    // there). Refuses an address beyond the loopback without a token.
    bool Bind(std::string& error);
    int Port() const;
    // Links that let a browser in once between them (it then keeps a cookie), none without a
    // token: one for --public-url, or the address it listens on, or on every address
    // (0.0.0.0, ::) one for each of the machine's. Each call makes a new key.
    std::vector<std::string> OneTimeLinks();
    // Serves until Stop (from another thread or a signal's watcher).
    void Run();
    // Closes every connection and returns without waiting on any client.
    void Stop();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace novarik
