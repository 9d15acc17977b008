// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/request_target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace novarik {

// Checks every piece of the query still encoded before storing any decoded pair, so a refused
// target leaves params untouched and a refused parameter leaves it empty, with path already set.
bool ParseTarget(std::string_view target, std::string& path, WebParams& params,
                 std::string& error) {
    const auto url = boost::urls::parse_origin_form(target);
    if (!url) {
        error = "the request's target is not a path and query";
        return false;
    }
    path = url->path();
    params.clear();
    // "/api/alarms?" is the path without parameters (the page asks so for the whole span).
    if (url->encoded_query().empty()) return true;
    // In the encoded text %3D is not yet an '=': a=b%3Dc passes and is stored as b=c, while a=b=c,
    // a bare a, and the empty piece in a=1&&b=2 are refused.
    for (const auto& piece : url->encoded_params()) {
        if (!piece.has_value || piece.key.empty() ||
            piece.value.find('=') != std::string_view::npos) {
            error = "every parameter is NAME=VALUE, an = in a value written %3D";
            return false;
        }
    }
    for (const auto& piece : url->params()) params.emplace(piece.key, piece.value);
    return true;
}

}  // namespace novarik
