// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/http_answer.hpp"

#include "formatting/shown_text.hpp"

namespace novarik {

// Shortens the error or body to kReasonBytes before escaping it: status 503 with the body "busy"
// and a line break gives "HTTP 503: busy", an empty body just "HTTP 503".
std::string AnswerReason(const HttpAnswer& a) {
    if (a.status == 0) return ShownText(a.error.substr(0, kReasonBytes));
    std::string body = a.body.substr(0, kReasonBytes);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    return "HTTP " + std::to_string(a.status) + (body.empty() ? "" : ": " + ShownText(body));
}

}  // namespace novarik
