// SPDX-License-Identifier: GPL-3.0-or-later
// The small parsers of text a user or a peer controls, one per build (PARSER names it): any
// bytes give a value or the parser's own error, never a crash, a read outside the input, or an
// error message that holds a control character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/heard_times.hpp"
#include "formatting/shown_text.hpp"
#include "limits/limits.hpp"
#include "upload/http_answer.hpp"
#include "upload/station.hpp"

namespace {

void Check(const std::string& shown) {
    if (novarik::NeedsShowing(shown)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
#if defined(PARSE_LIMITS)
    try {
        const novarik::Limits limits = novarik::ParseLimits(text, "fuzz.txt");
        for (const novarik::LimitRule& r : limits.rules)
            for (double v : {r.fineLo, r.fineHi, 0.0}) (void)r.Judge(v);
    } catch (const novarik::LimitsError&) {
    }
#elif defined(PARSE_STATION)
    try {
        const novarik::StationSettings s = novarik::ParseStationSettings(text, "station.conf");
        (void)novarik::SendingProblem(s);
        for (const std::string& server : s.servers) (void)novarik::ShownServer(server);
        // What the window writes reads back as the same settings.
        const novarik::StationSettings back =
            novarik::ParseStationSettings(novarik::StationSettingsText(s), "written.conf");
        if (back.servers != s.servers || back.source != s.source) std::abort();
    } catch (const novarik::SettingsError&) {
    }
#elif defined(PARSE_HEARD)
    try {
        const auto times = novarik::ParseHeardTimes(text, "c.kss.heard");
        (void)times->At(size);
    } catch (const novarik::HeardTimesError&) {
    }
#elif defined(PARSE_REASON)
    // The first byte picks the status; the rest is the body or libcurl's error.
    novarik::HttpAnswer a;
    a.status = size == 0 ? 0 : data[0] % 2 == 0 ? 400 : 0;
    a.body = a.error = std::string(text.substr(size == 0 ? 0 : 1));
    const std::string reason = novarik::AnswerReason(a);
    Check(reason);
    if (reason.size() > 16 + 6 * novarik::kReasonBytes) std::abort();
#else
#error "PARSE_... names the parser"
#endif
    return 0;
}
