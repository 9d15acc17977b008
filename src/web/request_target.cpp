// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/request_target.hpp"

#include <algorithm>

#include "url/url.hpp"

namespace novarik {

// Splits a request's target into its path and decoded parameters. Pieces are cut at '&' and '='
// before decoding, so %26 and %3D stay inside their value. Parameters are handed over once the
// whole query has passed; after a bad piece the path is set and the parameters are empty.
bool ParseTarget(std::string_view target, std::string& path, WebParams& params,
                 std::string& error) {
    const auto url = ParseOriginForm(target);
    if (!url) {
        error = "the request's target is not a path and query";
        return false;
    }
    path = url->path;
    params.clear();
    // "/api/alarms?" is the path without parameters (the page asks so for the whole span).
    if (!url->query || url->query->empty()) return true;
    WebParams read;
    const std::string_view query(*url->query);
    // With <= a trailing '&' yields an empty last piece, which is refused: "a=1&" has size 4 and
    // gets a second turn at 4, while "a=1" ends there, past its size of 3.
    for (std::size_t at = 0; at <= query.size();) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view text = query.substr(at, end - at);
        at = end + 1;
        const auto equals = text.find('=');
        if (equals == 0 || equals == std::string_view::npos ||
            text.find('=', equals + 1) != std::string_view::npos) {
            error = "every parameter is NAME=VALUE, an = in a value written %3D";
            return false;
        }
        read.emplace(PercentDecoded(text.substr(0, equals), true),
                     PercentDecoded(text.substr(equals + 1), true));
    }
    params = std::move(read);
    return true;
}

}  // namespace novarik
