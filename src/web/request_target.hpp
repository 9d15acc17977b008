// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A request's target as the dashboard reads it: the path and its parameters, decoded.

#include <string>
#include <string_view>

#include "web/dashboard.hpp"

namespace novarik {

// "/api/series?name=PCU_BAT_V&from=..." into its path and parameters (percent and '+' decoded).
// False with a reason the client can be shown when the target is no origin form, or a piece of
// its query is not one NAME=VALUE (an '=' in a value is written %3D).
bool ParseTarget(std::string_view target, std::string& path, WebParams& params, std::string& error);

}  // namespace novarik
