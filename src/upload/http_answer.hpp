// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>

namespace novarik {

// What a server answered: its HTTP status, or 0 with the reason when none came (no
// connection, a timeout).
struct HttpAnswer {
    long status = 0;
    std::string body;
    std::string error;
};

// The most of an answer's body that is read: its reason needs no more, and a broken or hostile
// server's endless answer must not fill memory.
inline constexpr std::size_t kReasonBytes = 500;

// Why a server did not take a frame, as it is kept and shown: the status and the start of the
// body, control characters escaped.
std::string AnswerReason(const HttpAnswer& a);

}  // namespace novarik
