// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A URL's parts as RFC 3986 reads them, for the few places that take a URL from a user or a
// request line from a peer. The reading is uriparser's; this only hands out its pieces.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace novarik {

struct UrlParts {
    std::string scheme;                   // as written
    std::optional<std::string> userInfo;  // as written ("user:password")
    std::optional<std::string> host;      // percent-decoded, an IPv6 address without brackets
    std::optional<std::string> port;      // as written, perhaps empty ("host:")
    std::string path;                     // percent-decoded
    std::optional<std::string> query;     // as written, without its '?'
    std::optional<std::string> fragment;  // as written, without its '#'

    // The user of userInfo, decoded, and whether a password follows it.
    std::string User() const;
    bool HasPassword() const;
};

// text as a URL with a scheme (scheme://authority/path...), or nothing when it is none.
std::optional<UrlParts> ParseUrl(std::string_view text);

// A request line's target in origin form ("/path?query", RFC 9112), or nothing when it is
// not one (a full URL, a fragment, bad escapes, no leading '/').
std::optional<UrlParts> ParseOriginForm(std::string_view target);

// Percent-decoded, '+' as a blank when plusToSpace (the form of a query's keys and values).
std::string PercentDecoded(std::string_view text, bool plusToSpace);

}  // namespace novarik
