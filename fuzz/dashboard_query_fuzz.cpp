// SPDX-License-Identifier: GPL-3.0-or-later
// The dashboard's API over any request target: the query string read as the server reads it,
// then answered from an archive of a real pass. Any bytes give an answer or a 400/404, never a
// crash, and a 400 is JSON with its reason.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/archive.hpp"
#include "archive/archive_import.hpp"
#include "limits/limits.hpp"
#include "run/decode_run.hpp"
#include "web/dashboard.hpp"
#include "web/request_target.hpp"

namespace {

// An archive of the sample pass, made once per fuzzing process.
const std::string& ArchivePath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/novarik-fuzz-XXXXXX";
        const std::string dir = ::mkdtemp(pattern);
        const std::string archive = dir + "/a.sqlite";
        auto store = novarik::OpenArchive(archive, novarik::ArchiveAccess::Import);
        novarik::LogIdentity id;
        id.station = "DL0ABC";
        id.path = NOVARIK_SAMPLE_LOG;
        id.contentHash = novarik::HashFile(id.path);
        bool stored = false;
        novarik::ArchiveImport import(
            *store, {id}, [&stored](std::size_t, const novarik::LogImportResult& r) {
                stored = r.outcome == novarik::LogImportResult::Outcome::Stored;
            });
        novarik::RunOptions options;
        options.textOutputs = false;
        options.sinks = {&import.Sink(0)};
        novarik::RunControl control(false);
        novarik::DecodeLog(id.path, options, control);
        import.Finish(0);
        import.Wait();
        if (!stored) std::abort();
        return archive;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static novarik::Dashboard dashboard(
        [] { return novarik::OpenArchive(ArchivePath(), novarik::ArchiveAccess::Read); },
        novarik::LoadLimits(std::nullopt));
    const std::string target(reinterpret_cast<const char*>(data), size);
    // As the server reads a target: refused ones never reach the dashboard.
    std::string path, error;
    novarik::WebParams params;
    if (!novarik::ParseTarget(target, path, params, error)) return 0;
    const novarik::WebAnswer a = dashboard.Answer(path, params);
    if (a.status == 400 && a.body.rfind("{\"error\":", 0) != 0) std::abort();
    return 0;
}
