// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commands.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "archive/archive.hpp"
#include "archive/archive_alarms.hpp"
#include "archive/archive_import.hpp"
#include "cli/command_line.hpp"
#include "cli/progress_bar.hpp"
#include "export/alarm_export.hpp"
#include "export/pass_export.hpp"
#include "files/heard_times.hpp"
#include "files/output_set.hpp"
#include "report/report_files.hpp"
#include "run/decode_run.hpp"
#include "run/log_batch.hpp"

namespace novarik::cli {

namespace {

// Carries out the decode of logs, their import into an archive and the questions put to that
// archive, and registers the command-line options of each. A Subcommand object holds the option
// texts, its Check() and Run() make settings of them, and a command function does the work and
// ends through console.Finish() with the exit status. Decode and import both prepare an ImportPlan
// and feed an ArchiveImport from logs decoded at once; since its callback refers to locals of the
// command, Wait() comes before the normal return. The questions share Query(), which opens the
// archive for reading and cancels on a stop.
std::string Count(std::uint64_t n) {
    return std::to_string(n);
}

// The line that says what became of a log in the archive.
std::string ArchiveLine(const std::string& log, const std::string& archive,
                        const LogImportResult& r) {
    using O = LogImportResult::Outcome;
    switch (r.outcome) {
        case O::Stored:
            return log + ": stored in " + archive + ": " + Count(r.stored.frames) + " frames (" +
                   Count(r.stored.newFrames) + " new), " + Count(r.stored.beacons) +
                   " new beacon frames, " + Count(r.stored.samples) + " new samples";
        case O::AlreadyStored:
            return log + ": already in " + archive + " for this station; nothing changed";
        case O::Stopped:
            return log + ": stopped; nothing of it stored in " + archive;
        // The reason is not in this line: the callbacks of both commands write r.error to stderr
        // first, if there is one.
        case O::Failed:
            return log + ": not stored in " + archive;
    }
    // Reached only by an outcome that has no case above.
    return log;
}

// Opens the archive and works out which logs it takes; failures are reported and counted.
struct ImportPlan {
    std::unique_ptr<ArchiveStore> store;
    // One entry per log, in the order of the command line, as in refused and unheard. The commands
    // use a log's index for all three, so a log that is refused still takes its place here.
    std::vector<LogIdentity> identities;
    std::vector<std::string> refused;  // why each log cannot be imported, or empty
    // Per log with a side file of heard times: its frames that have none (null without one).
    std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> unheard;

    // Said after a log's line: a capture stopped while writing its side file leaves the last
    // frames without a time; they are stored all the same.
    void SayUnheard(Console& console, std::size_t i, const std::string& log,
                    const LogImportResult& r) const {
        // The counter is null for a log without a side file, so it is tested before it is read.
        // Logs that were stopped, failed or already stored get no such line, since it says that
        // frames were stored.
        if (r.outcome != LogImportResult::Outcome::Stored || !unheard[i] || *unheard[i] == 0)
            return;
        console.Err(HeardTimesPath(log) + ": " + Count(*unheard[i]) +
                    " frames have no time heard (the file ends before them, as a capture "
                    "stopped while writing it leaves it); stored without one");
    }
};

// Opens the archive and describes each log to it: station, path, size, content hash and, for a
// live capture, a lookup of heard times. A failure to open the archive is thrown to the caller and
// ends the command; a problem with one log is kept in refused, and the other logs go on.
ImportPlan PlanImport(Console& console, const std::string& archive, const std::string& station,
                      const std::vector<std::string>& logs, bool makeFolders = false) {
    ImportPlan plan;
    plan.store = OpenArchive(archive, ArchiveAccess::Import, makeFolders);
    // The location is copied into the notice because plan is a local that is moved out on return.
    // The console is held by reference and must outlive the store.
    plan.store->SetWaitNotice([location = plan.store->Location(), &console] {
        console.Err("waiting for another import of " + location);
    });
    for (const std::string& log : logs) {
        LogIdentity id;
        id.station = station;
        id.path = log;
        // Both entries are made before anything can throw, so the handlers below can write to
        // back() and the vectors keep one entry per log.
        plan.refused.emplace_back();
        plan.unheard.emplace_back();
        try {
            struct stat st {};
            // A path that stat cannot read is not refused here; it goes on to HashFile with the
            // size left as it was. What does exist must be a regular file, and this is tested
            // before hashing, as reading a FIFO can block and a device such as /dev/zero has no
            // end.
            if (::stat(log.c_str(), &st) == 0) {
                if (!S_ISREG(st.st_mode))
                    throw ArchiveError(log, "is not a regular file, not a log file");
                id.size = static_cast<std::uint64_t>(st.st_size);
            }
            id.contentHash = HashFile(log);
            // A live capture's frames go with the times they were heard.
            if (auto heard = ReadHeardTimes(log)) {
                // The counter is shared by the plan, which reports it, and by the lookup, which
                // raises it while frames are stored. Being held by pointer, it stays the same
                // counter when the plan or the identity is moved, and it is atomic because the
                // import runs on a thread of its own.
                auto unheard = plan.unheard.back() =
                    std::make_shared<std::atomic<std::uint64_t>>(0);
                // Both captures are by value: the lookup lives on in the identity after this turn
                // of the loop has ended. A frame without a time raises the count and is passed on
                // without one.
                id.heardAt = [heard, unheard](std::uint64_t offset) {
                    const auto at = heard->At(offset);
                    if (!at) ++*unheard;
                    return at;
                };
            }
        } catch (const ArchiveError& e) {
            plan.refused.back() = e.what();
        } catch (const HeardTimesError& e) {
            // The frames themselves are fine: say how to store them without those times.
            plan.refused.back() = std::string(e.what()) + " (move " +
                                  std::filesystem::path(HeardTimesPath(log)).filename().string() +
                                  " aside to store the capture without the times it was heard)";
        }
        // Done after the handlers, so a refused log adds its identity too, perhaps without a hash.
        plan.identities.push_back(std::move(id));
    }
    return plan;
}

}  // namespace

// Builds the options of one run and the objects that listen to it. options.sinks holds plain
// pointers into consumers, so consumers must stay alive until the run is over and its counts have
// been read. What consumers held before is dropped, so each run needs its own.
RunOptions DecodeRunOptions(const DecodeSettings& settings, RunConsumers& consumers) {
    RunOptions options;
    options.textOutputs = !settings.exportOnly;
    options.format = settings.format;
    consumers = RunConsumers{};
    if (settings.limits != nullptr) {
        // The checker is made even when the limits have no rules: it is then left out of the
        // sinks, but the summary can still give its counts and the alarm exports can still be
        // built on it.
        consumers.checker = std::make_unique<LimitChecker>(*settings.limits);
        // Limits that judge nothing cost the run nothing.
        if (!settings.limits->rules.empty()) options.sinks.push_back(consumers.checker.get());
    }
    // Each format adds a PassExport and, when there is a checker, an AlarmExport. With limits that
    // have rules and the formats csv and jsonl, the sinks are the checker, passes csv, alarms csv,
    // passes jsonl, alarms jsonl: five in all.
    for (const std::string& e : settings.exports) {
        const ExportFormat format = e == "csv" ? ExportFormat::Csv : ExportFormat::Jsonl;
        consumers.exports.push_back(std::make_unique<PassExport>(format));
        options.sinks.push_back(consumers.exports.back().get());
        if (!consumers.checker) continue;
        consumers.alarms.push_back(std::make_unique<AlarmExport>(format, *consumers.checker));
        options.sinks.push_back(consumers.alarms.back().get());
    }
    return options;
}

// The text starts with its own comma so that it can be put after other counts, as in ", 2 red, 5
// yellow alarms". Without a checker it is empty, which leaves the sentence whole.
std::string AlarmsText(const LimitChecker* checker) {
    if (checker == nullptr) return {};
    return ", " + Count(checker->RedAlarms()) + " red, " + Count(checker->YellowAlarms()) +
           " yellow alarms";
}

std::string CountsText(const RunResult& s, const LimitChecker* checker) {
    return Count(s.beaconFrames) + " beacon frames, " + Count(s.telemetryLines) +
           " telemetry lines, " + Count(s.dumpBytes) + " dump bytes" + AlarmsText(checker);
}

// Gives one notice at most. A run that was stopped or had problems gives none, since its counts do
// not describe the whole log. The test for no frames comes first, so a log that holds just the
// start of a frame is said to have no KISS frame.
std::vector<std::string> LogNotices(const std::string& log, const RunResult& s) {
    // Said, not failed: the outputs are what such a log gives.
    if (s.stoppedEarly || !s.problems.empty()) return {};
    if (s.frames == 0) return {"no KISS frame found in " + log};
    if (s.endsInsideFrame) return {log + " ends inside a frame"};
    return {};
}

// Decodes the logs, several at once, and with --archive stores them too. It works out conflicts
// between output files, prepares the archive, runs the logs while keeping what each one says,
// prints that in order, and waits for the import last. An archive that cannot be opened, or whose
// limits cannot be settled, ends the command before any log is decoded; a log that fails does not
// hold up the others.
int DecodeCommand(Console& console, const DecodeSettings& settings,
                  const std::vector<std::string>& logs) {
    int status = kExitOk;
    // Logs that would write each other's files are refused before anything is written.
    std::vector<std::vector<std::string>> outputs;
    // The paths are worked out from the same DecodeRunOptions as the real run, so the comparison
    // covers the export files as well. These consumers serve for the names alone and are dropped
    // at the end of each turn.
    for (const std::string& log : logs) {
        RunConsumers consumers;
        outputs.push_back(
            OutputPathsOf(log, !settings.noTlm, DecodeRunOptions(settings, consumers)));
    }
    // One text per log, by index; an empty one lets the log run.
    const std::vector<std::string> conflicts = InvocationConflicts(logs, outputs);

    // Storing in an archive goes on beside the decoding, on a thread of its own.
    std::atomic<bool> archiveFailed{false};
    // Declared before import so that it is destroyed after it: the import works on *plan.store,
    // and its callback reads the plan.
    ImportPlan plan;
    std::unique_ptr<ArchiveImport> import;
    if (settings.archive) {
        try {
            plan = PlanImport(console, *settings.archive, settings.station, logs);
        } catch (const ArchiveError& e) {
            console.Err(e.what());
            return console.Finish(kExitFailed);
        }
        // The limits already loaded are handed on, so the file is not read a second time. This
        // comes before the import is made, so that the archive's limits are settled before new
        // values arrive.
        if (!UseArchiveLimits(console, *plan.store, settings.limitsFile, settings.limits))
            return console.Finish(kExitFailed);
        import = std::make_unique<ArchiveImport>(
            *plan.store, plan.identities,
            [&](std::size_t i, const LogImportResult& r) {
                if (r.outcome == LogImportResult::Outcome::Failed && !r.error.empty())
                    console.Err(r.error);
                // Kept apart from status, which the printing of results sets: this callback
                // belongs to the import's thread. The flag is merged into status after Wait().
                if (r.outcome == LogImportResult::Outcome::Failed) archiveFailed = true;
                console.Out(ArchiveLine(logs[i], plan.store->Location(), r));
                plan.SayUnheard(console, i, logs[i], r);
            });
    }

    // Several logs are decoded at once; what each says comes out in the command line's order.
    struct Outcome {
        // Lines are collected and not printed by the worker, as logs that run at once would mix
        // theirs. One list for both streams also keeps the order between a log's summary and its
        // notices.
        std::vector<std::pair<bool, std::string>> lines;  // (to stderr, text)
        bool failed = false;
        Level worst = Level::Ok;
    };
    // Logs at once and the cores of each, within the memory budget of decoding.
    const DecodeShares shares = ShareDecoding(settings.jobs, logs.size());
    const unsigned jobs = shares.logsAtOnce;
    // A progress bar only when one log at a time runs.
    const bool bar = jobs == 1 && ::isatty(STDERR_FILENO) == 1;
    // Handles one log and returns what is to be said of it. With an archive, each way through
    // hands the log to import->Finish, whether it was stopped, refused, decoded or could not be
    // set up, so that the import learns the end of every log.
    auto work =
        [&](std::size_t i) {
            const std::string& log = logs[i];
            Outcome o;
            // For what makes the command fail. Notices and the line about replaced outputs are
            // added to o.lines directly, since they leave the exit status alone.
            auto err = [&o](const std::string& text) {
                o.lines.emplace_back(true, text);
                o.failed = true;
            };
            if (console.PollStop() != 0) {
                if (import) import->Finish(i, {}, true);
            } else if (!conflicts[i].empty()) {
                err(log + ": " + conflicts[i]);
                if (import) import->Finish(i, log + ": " + conflicts[i]);
            } else {
                // Said once the run is under way: a refused run replaces nothing.
                std::string replacing;
                // Asked before DecodeLog writes the outputs, while those of the other log are
                // still in place. The text is kept until DecodeLog has returned; if that throws
                // SetupError, it is not said.
                if (!settings.exportOnly)
                    if (const std::string other = OtherLogOfOutputs(log); !other.empty())
                        replacing = log + ": replaces the outputs that " + other + " gave (" +
                                    BaseNameOf(log) + ".txt, ...)";
                // Declared outside the try block, so these objects outlive the run that points to
                // them through options.sinks.
                RunConsumers consumers;
                RunOptions options = DecodeRunOptions(settings, consumers);
                if (import) options.sinks.push_back(&import->Sink(i));
                // Cores not taken by other logs go to this one.
                options.threads = shares.threadsPerLog;
                try {
                    RunControl control(!settings.noTlm);
                    ProgressBar progress(bar, log);
                    // The run calls this as it goes on. A stop is passed on by setting
                    // control.stop, so DecodeLog ends by itself and still returns a result, which
                    // the summary marks as "(stopped)".
                    control.progress = [&](const RunProgress& p) {
                        progress.Show(p);
                        if (console.PollStop() != 0) control.stop = true;
                    };
                    const RunResult s = DecodeLog(log, options, control);
                    if (!replacing.empty()) o.lines.emplace_back(true, replacing);
                    std::string files;
                    if (!settings.exportOnly)
                        files =
                            s.reportPath + ", " +
                            (s.telemetryLogPath.empty() ? "no telemetry log" : s.telemetryLogPath) +
                            ", " + s.dumpPath;
                    // The comma is put in only when something stands before it: with --export-only
                    // the list starts with the first export file.
                    for (const std::string& extra : s.extraOutputs)
                        files += (files.empty() ? "" : ", ") + extra;
                    // What was written: with --export-only, beacon and sample rows.
                    const LimitChecker* checker = consumers.checker.get();
                    std::string counts = CountsText(s, checker);
                    // The usual counts speak of telemetry lines and dump bytes, which go to files
                    // that --export-only does not write. Asking the first export is enough, since
                    // all exports listen to the same run. The test for an empty list guards
                    // front().
                    if (settings.exportOnly && !consumers.exports.empty())
                        counts = Count(s.beaconFrames) + " beacon frames, " +
                                 Count(consumers.exports.front()->Samples()) + " samples" +
                                 AlarmsText(checker);
                    // Without a checker the level stays Ok.
                    if (checker != nullptr) o.worst = checker->Worst();
                    o.lines.emplace_back(false, log + ": " + counts + " -> " + files +
                                                    (s.stoppedEarly ? " (stopped)" : ""));
                    for (const std::string& notice : LogNotices(log, s))
                        o.lines.emplace_back(true, notice);
                    // The run gave a result but had problems: each is said and makes the log count
                    // as failed. The archive is told the first one alone.
                    for (const std::string& problem : s.problems) err(problem);
                    if (import)
                        import->Finish(i, s.problems.empty() ? "" : s.problems.front(),
                                       s.stoppedEarly);
                } catch (const SetupError& e) {
                    err(e.Path() + ": " + e.Reason());
                    if (import) import->Finish(i, e.Path() + ": " + e.Reason());
                }
            }
            return o;
        };
    // Results are printed here in the order of the logs, whichever finishes first. Status moves
    // from ok to alarm or failed, and from alarm to failed, but not back: with logs that end in
    // alarm, failure, alarm, it goes to kExitAlarm, then kExitFailed, and stays there.
    RunInOrder(
        logs.size(), jobs, work,
        [&](std::size_t, Outcome o) {
            for (const auto& [toErr, text] : o.lines) toErr ? console.Err(text) : console.Out(text);
            if (o.failed) status = kExitFailed;
            // A failure says more than an alarm.
            if (settings.failOn && o.worst >= *settings.failOn && status == kExitOk)
                status = kExitAlarm;
        },
        [&console] { console.PollStop(); });
    // The callback uses the locals of this function and sets archiveFailed, so the import must be
    // through before the flag is read and before the function returns.
    if (import) import->Wait();
    if (archiveFailed) status = kExitFailed;
    return console.Finish(status);
}

// Stores logs without writing text outputs. Logs that the archive already has are found first and
// not decoded; the others run several at once, each with the archive as its one sink. The import's
// callback prints the line of each log and counts it in done. With --upload, the station's waiting
// frames are sent once everything is stored.
int ImportCommand(Console& console, const ImportSettings& settings,
                  const std::vector<std::string>& logs) {
    ImportPlan plan;
    try {
        plan =
            PlanImport(console, settings.archive, settings.station, logs, settings.defaultArchive);
    } catch (const ArchiveError& e) {
        console.Err(e.what());
        return console.Finish(kExitFailed);
    }
    // Settled before the import starts, as a change of limits judges all stored values anew.
    if (!UseArchiveLimits(console, *plan.store, settings.limitsFile))
        return console.Finish(kExitFailed);
    int status = kExitOk;
    std::atomic<std::size_t> done{0};
    // Filled before the workers start and only read by them. Elements of a vector<bool> share
    // bytes, so writing them from several threads would be a data race.
    std::vector<bool> known(logs.size(), false);
    for (std::size_t i = 0; i < logs.size(); ++i) {
        try {
            // A refused log is not looked up, since its identity may be incomplete. An archive
            // error at this point ends the command with nothing decoded.
            known[i] = plan.refused[i].empty() && plan.store->HasLog(plan.identities[i]);
        } catch (const ArchiveError& e) {
            console.Err(e.what());
            return console.Finish(kExitFailed);
        }
    }
    ArchiveImport import(*plan.store, plan.identities,
                         [&](std::size_t i, const LogImportResult& r) {
                             if (r.outcome == LogImportResult::Outcome::Failed) {
                                 if (!r.error.empty()) console.Err(r.error);
                                 status = kExitFailed;
                             }
                             console.Out(ArchiveLine(logs[i], plan.store->Location(), r));
                             plan.SayUnheard(console, i, logs[i], r);
                             // Raised last, after the log's lines are out: the loop that waits on
                             // done then knows that they were printed.
                             ++done;
                         });

    // Several logs are decoded at once; the archive takes them in order.
    auto work = [&](std::size_t i) {
        // The reason from the plan becomes the log's result. It goes through Finish like any other
        // result, because the wait below needs done to reach the number of logs.
        if (!plan.refused[i].empty()) {
            import.Finish(i, plan.refused[i]);
            return true;
        }
        // A log stored before is finished without decoding. The last argument tells apart a log
        // that is left out because of a stop.
        if (known[i] || console.StopSignal() != 0) {
            import.Finish(i, {}, console.StopSignal() != 0);
            return true;
        }
        RunOptions options;
        options.textOutputs = false;
        options.sinks = {&import.Sink(i)};
        try {
            // A stop signal ends every run.
            RunControl control(false);
            control.progress = [&](const RunProgress&) {
                if (console.PollStop() != 0) control.stop = true;
            };
            const RunResult s = DecodeLog(logs[i], options, control);
            for (const std::string& notice : LogNotices(logs[i], s)) console.Err(notice);
            import.Finish(i, s.problems.empty() ? "" : s.problems.front(), s.stoppedEarly);
        } catch (const SetupError& e) {
            import.Finish(i, e.Path() + ": " + e.Reason());
        }
        // RunInOrder passes a result for each log, but nothing depends on this one: the import's
        // callback does the talking, so the printing function given below is empty.
        return true;
    };
    // The return of RunInOrder means that the decoding is over, not the storing. The loop after it
    // goes on asking the console for a stop until every log has been reported, and then Wait()
    // ends the import.
    RunInOrder(
        logs.size(), ShareDecoding(settings.jobs, logs.size()).logsAtOnce, work,
        [](std::size_t, bool) {}, [&console] { console.WaitForStop(0); });
    while (done < logs.size()) console.WaitForStop(50);
    import.Wait();
    // Logs that failed do not prevent the upload, as the archive may hold other frames that wait.
    // A stop signal does, and so do station settings that are missing or do not allow sending.
    if (settings.upload && console.StopSignal() == 0) {
        // The frames just stored, and any the servers still wait for, go out now.
        UploadSettings upload;
        upload.call = settings.station;
        const std::optional<StationSettings> station = StationOf(console, {}, settings.station);
        if (!station) return console.Finish(kExitFailed);
        if (const std::string problem = SendingProblem(*station); !problem.empty()) {
            console.Err("upload refused: " + problem);
            return console.Finish(kExitFailed);
        }
        // The larger status is kept, so an upload that went well does not hide a log that failed.
        status = std::max(status, SendWaiting(console, *plan.store, *station, upload));
    }
    return console.Finish(status);
}

namespace {

// Runs one question: opens the archive for reading, calls body with it and turns the outcome into
// the exit status. The body prints its answer and returns the printer's error number, or 0; it may
// throw ArchiveError, which is reported here unless a stop was the cause.
template <typename F>
int Query(Console& console, const QuerySettings& settings, F&& body) {
    try {
        auto store = OpenArchive(settings.archive, ArchiveAccess::Read);
        // A stop (Ctrl-C) cancels the query on the server, rather than waiting for its end.
        std::atomic<bool> done{false};
        // Runs beside body, which may block inside a query. It refers to done and store, so it
        // must be joined before they go. It calls Interrupt() once and ends, or ends at the next
        // turn of its loop after done is set.
        std::thread watch([&] {
            while (!done)
                if (console.WaitForStop(100) != 0) return store->Interrupt();
        });
        int error = 0;
        // A std::thread that is destroyed while still joinable terminates the program. So an
        // exception from body first ends the watcher, and is then thrown on to the handler below.
        try {
            error = body(*store);
        } catch (...) {
            done = true;
            watch.join();
            throw;
        }
        done = true;
        watch.join();
        if (error != 0) console.NoteStdoutError(error);
    } catch (const ArchiveError& e) {
        // Stopped: said as a stop, not as the archive's failure.
        if (console.PollStop() == 0) console.Err(e.what());
        return console.Finish(kExitFailed);
    }
    return console.Finish(kExitOk);
}

}  // namespace

// The pattern of the table questions: a printer for the chosen format and columns, one row per
// item, Finish(), and then the printer's error handed back to Query().
int ChannelsCommand(Console& console, const QuerySettings& settings) {
    return Query(console, settings, [&](ArchiveStore& store) {
        QueryPrinter out(settings.format, kChannelQueryColumns, stdout);
        QueryTexts texts;
        for (const ChannelSummary& c : store.Channels()) out.Row(ChannelRow(c, texts));
        out.Finish();
        return out.Error();
    });
}

// Prints the series one after the other, in the order the names were given; a name given twice is
// printed twice.
int SeriesCommand(Console& console, const QuerySettings& settings) {
    return Query(console, settings, [&](ArchiveStore& store) {
        // Every name is checked before anything is printed.
        std::vector<SeriesName> names;
        for (const std::string& n : settings.names) {
            // A name can fail in two ways: it resolves to nothing, or it gives a channel that is
            // not among the known ones and that the archive does not hold either. So a channel
            // number without a known name is accepted as long as the archive has values of it. The
            // error goes through Query(), which prints it and ends with kExitFailed.
            const auto resolved = ResolveSeriesName(n);
            if (!resolved || (!resolved->known && !store.HasChannel(*resolved->channel)))
                throw ArchiveError(n,
                                   "no such channel, beacon field or status bit; novarik-cli "
                                   "channels lists those in the archive");
            names.push_back(*resolved);
        }
        QueryPrinter out(settings.format, kSeriesQueryColumns, stdout);
        QueryTexts texts;
        // Counted by index because both lists are needed: the query takes the name as typed, the
        // row takes the resolved one. Points are printed as they arrive, without collecting a
        // series first.
        for (std::size_t i = 0; i < names.size(); ++i) {
            SeriesQuery q{settings.names[i], settings.from, settings.to, settings.station};
            store.Series(q, [&](const SeriesPoint& p) { out.Row(SeriesRow(names[i], p, texts)); });
        }
        out.Finish();
        return out.Error();
    });
}

int PassesCommand(Console& console, const QuerySettings& settings) {
    return Query(console, settings, [&](ArchiveStore& store) {
        QueryPrinter out(settings.format, kPassQueryColumns, stdout);
        QueryTexts texts;
        for (const PassSummary& p : store.Passes()) out.Row(PassRow(p, texts));
        out.Finish();
        return out.Error();
    });
}

int AlarmsCommand(Console& console, const QuerySettings& settings) {
    return Query(console, settings, [&](ArchiveStore& store) {
        // The alarms are worked out from the stored values for this question, so the limits come
        // first: those of --limits if given, else the archive's own.
        const Limits limits = AlarmLimits(store, settings.limitsFile);
        AlarmQuery query;
        query.from = settings.from;
        query.to = settings.to;
        query.station = settings.station;
        query.least = settings.least;
        QueryPrinter out(settings.format, kAlarmQueryColumns, stdout);
        QueryTexts texts;
        EachArchiveAlarm(store, limits, query, [&](const ArchivedAlarm& a) {
            auto row = AlarmRow(a, texts);
            // A table is read by people: an alarm its pass ended says so, as the dashboard and
            // the explorer say it (CSV and JSON Lines keep the empty cell).
            static_assert(kAlarmQueryColumns[8].name == "cleared");
            // The column is written by its position, so the assertion above stops the build if
            // "cleared" moves away from index 8.
            if (settings.format == QueryFormat::Table && a.alarm.passEnded)
                row[8] = ExportCell::Str("open at the end of the pass");
            out.Row(row);
            return true;
        });
        out.Finish();
        return out.Error();
    });
}

// Judges all stored values by new limits and reports the totals. The limits are loaded before the
// archive is opened, so a faulty limits file leaves the archive untouched.
int RelevelCommand(Console& console, const QuerySettings& settings) {
    Limits limits;
    try {
        limits = LoadLimits(settings.limitsFile);
    } catch (const LimitsError& e) {
        console.Err(e.what());
        return console.Finish(kExitFailed);
    }
    try {
        // An archive that is not there is not made.
        OpenArchive(settings.archive, ArchiveAccess::Read);
        // The store opened for reading was a temporary and is closed by now, so this one is the
        // only one the command holds.
        auto store = OpenArchive(settings.archive, ArchiveAccess::Import);
        store->SetWaitNotice([location = store->Location(), &console] {
            console.Err("waiting for another import of " + location);
        });
        store->Relevel(limits);
        // The totals are summed from the passes as they stand after the judging: passes with 2 and
        // 3 red values give 5 red.
        std::uint64_t red = 0, yellow = 0;
        for (const PassSummary& p : store->Passes()) {
            red += p.red;
            yellow += p.yellow;
        }
        console.Out(store->Location() + ": every value judged by " + limits.source + "; " +
                    std::to_string(red) + " red, " + std::to_string(yellow) +
                    " yellow values in the passes");
    } catch (const ArchiveError& e) {
        console.Err(e.what());
        return console.Finish(kExitFailed);
    }
    return console.Finish(kExitOk);
}

// Settles which limits the archive judges by before new values are added. Returns false once the
// error has been said, so the caller only has to end the command.
bool UseArchiveLimits(Console& console, ArchiveStore& store, const std::optional<std::string>& file,
                      const Limits* loaded) {
    try {
        // The archive's own limits win unless a file was named, even when the caller has limits
        // loaded. A decode with --archive but no --limits may thus judge its report by the user's
        // limits while the archive keeps its own.
        if (!file && store.StoredLimits()) return true;
        const Limits limits = loaded != nullptr ? *loaded : LoadLimits(file);
        // True when the stored values had to be judged again, which is worth telling the user;
        // otherwise nothing is said.
        if (store.UseLimits(limits))
            console.Err(store.Location() + ": every stored value judged anew by " + limits.source);
        return true;
    } catch (const LimitsError& e) {
        console.Err(e.what());
    } catch (const ArchiveError& e) {
        console.Err(e.what());
    }
    return false;
}

namespace {

// The options of the decode sit on the top-level app itself, not on a subcommand. CLI11 writes
// into the members during the parse, so the object must exist, at the same address, until the
// command line has been read.
class Decode final : public Subcommand {
  public:
    Decode(CLI::App& top, TopLevel& level) : Subcommand(top) {
        top.add_flag("--no-tlm", settings_.noTlm, "Write no telemetry log (.tlm)");
        // The format is every subcommand's: read as the option is.
        top.add_option_function<std::string>(
               "--date-format",
               [&level](const std::string& form) {
                   // DateFormatProblem is given the format to fill in and returns what is wrong,
                   // or an empty text. Writing to level during the parse is what lets other
                   // subcommands see the option; level is held by reference and must outlive the
                   // parse.
                   if (std::string problem = DateFormatProblem(form, level.format.date);
                       !problem.empty())
                       throw CLI::ValidationError("--date-format", problem);
               },
               "Date form: dd, mm and yyyy in any order joined by one separator, such as "
               "dd.mm.yyyy, mm/dd/yyyy or yyyy-mm-dd (default: the locale's short date)")
            ->type_name("FORM");
        top.add_option_function<std::string>(
               "--decimal-separator",
               [&level](const std::string& separator) {
                   if (std::string problem = SeparatorProblem(separator, true); !problem.empty())
                       throw CLI::ValidationError("--decimal-separator", problem);
                   // Read only after SeparatorProblem has found nothing wrong, so there is a first
                   // character to take.
                   level.format.decimalSeparator = separator[0];
               },
               "One character between whole and fraction (default: the locale's)")
            ->type_name("C");
        AddExportOption(top, exports_,
                        "Also write the pass as data: csv gives NAME.beacons.csv and "
                        "NAME.samples.csv, jsonl the same as JSON Lines (repeatable)");
        top.add_flag("--export-only", settings_.exportOnly,
                     "Write only the --export files, not the report, telemetry log and dump");
        AddLimitsOption(top, limitsFile_,
                        "Judge every value against the limits of FILE (default: "
                        "~/.config/novarik/limits.txt if there is one, else the shipped limits)");
        top.add_option("--fail-on", failOn_,
                       "Exit with status 3 when a value reached this level (and nothing failed)")
            ->type_name("red|yellow")
            ->check(CLI::IsMember({"red", "yellow"}));
        AddArchiveOption(top, archive_);
        AddStationOption(top, settings_.station,
                         "With --archive: the receiving station's call sign");
        AddJobsOption(top, settings_.jobs,
                      "Logs decoded at once (default: the cores); summaries keep the logs' order");
        // Not marked required(), because this app is also parsed when a subcommand is chosen, and
        // then there are no logs here. Check() asks for them instead.
        top.add_option("LOG", logs_, "KISS log files to decode")->type_name("");
    }

    void Check() override {
        if (logs_.empty()) throw CLI::RequiredError("LOG");
        if (settings_.exportOnly && exports_.empty())
            throw CLI::ValidationError("--export-only", "needs --export csv or --export jsonl");
        // A plain decode needs no station, so the default is not looked up and a wrong one in the
        // configuration does not get in its way. A --station that was given is checked even
        // without --archive.
        if (!archive_.empty() || app->count("--station") > 0)
            settings_.station = ChooseStation(settings_.station, app->count("--station") > 0);
    }

    int Run(Console& console, const TopLevel& top) override {
        Limits limits;
        if (!LoadDecodeLimits(console, limitsFile_, limits)) return console.Finish(kExitFailed);
        settings_.format = top.format;
        // Points to the local above, which lasts until DecodeCommand returns; the pointer must not
        // be used after this call.
        settings_.limits = &limits;
        // Kept beside the loaded limits so that UseArchiveLimits can tell a file the user named
        // from the default.
        settings_.limitsFile = Given(limitsFile_);
        if (!failOn_.empty()) settings_.failOn = failOn_ == "red" ? Level::Red : Level::Yellow;
        // A format given twice would otherwise get two exports in the same run, both with the same
        // file names.
        settings_.exports = Unique(exports_);
        settings_.archive = Given(archive_);
        return DecodeCommand(console, settings_, logs_);
    }

  private:
    DecodeSettings settings_;
    std::string archive_, limitsFile_, failOn_;
    std::vector<std::string> logs_, exports_;
};

class Import final : public Subcommand {
  public:
    explicit Import(CLI::App& top)
        : Subcommand(top, "import",
                     "Decode logs and store them in the archive (no text outputs); a log stored "
                     "before changes nothing, a frame heard by two stations is kept once") {
        AddArchiveOption(*app, settings_.archive);
        AddStationOption(*app, settings_.station, "The receiving station's call sign");
        AddJobsOption(*app, settings_.jobs, "Logs decoded at once (default: the cores)");
        AddLimitsOption(*app, limitsFile_,
                        "Judge the values by the limits of FILE, and every stored value anew "
                        "when they differ from the archive's (default: the archive's own; for "
                        "its first import ~/.config/novarik/limits.txt if there is one, else "
                        "the shipped limits)");
        app->add_flag("--upload", settings_.upload,
                      "Then send the station's frames that wait for its servers (settings "
                      "from ~/.config/novarik/station.conf, as for upload)");
        app->add_option("LOG", logs_, "KISS log files")->required()->type_name("");
    }
    void Check() override {
        // Unlike the decode, an import needs a station in every case: it is part of each log's
        // identity in the archive.
        settings_.station = ChooseStation(settings_.station, app->count("--station") > 0);
    }
    int Run(Console& console, const TopLevel&) override {
        settings_.limitsFile = Given(limitsFile_);
        // Must be noted before the next line fills in the default path. It lets the missing
        // folders be made for the default location, but not for a path the user gave.
        settings_.defaultArchive = settings_.archive.empty();
        if (settings_.archive.empty()) settings_.archive = DefaultArchivePath();
        return ImportCommand(console, settings_, logs_);
    }

  private:
    ImportSettings settings_;
    std::string limitsFile_;
    std::vector<std::string> logs_;
};

// A question over the archive; `answer` gives the answer.
class Question : public Subcommand {
  public:
    using Answer = int (*)(Console&, const QuerySettings&);
    // The answer is a plain function, so a question without options of its own, such as channels
    // or passes, needs no class. With formatted false there is no --format, and format_ stays
    // "table".
    Question(CLI::App& top, const char* name, const std::string& about, Answer answer,
             bool formatted = true)
        : Subcommand(top, name, about), answer_(answer) {
        AddArchiveOption(*app, settings_.archive);
        if (formatted) AddFormatOption(*app, format_);
    }
    int Run(Console& console, const TopLevel&) override {
        if (settings_.archive.empty()) settings_.archive = DefaultArchivePath();
        settings_.format = ToQueryFormat(format_);
        // Only the subclasses that add --limits fill this text; for the other questions it is
        // empty and no file is passed on.
        settings_.limitsFile = Given(limitsFile_);
        return answer_(console, settings_);
    }

  protected:
    // --from, --to and --station: a span of what a station received.
    void AddSpan() {
        app->add_option("--from", from_,
                        "From this time on: 2026-03-14T10:00:00Z, 2026-03-14 "
                        "or Unix seconds")
            ->type_name("T");
        app->add_option("--to", to_, "Up to this time (inclusive)")->type_name("T");
        app->add_option("--station", station_, "Only frames this station received")
            ->type_name("CALL");
    }
    // Called from Check() of the subclasses that used AddSpan(), as the span is stored as text
    // until then. Both ends belong to the span, and a date given to --to means the end of that
    // day, so --from 2026-03-14 --to 2026-03-14 covers the whole day and is accepted.
    void CheckSpan() {
        settings_.from = TimeOption("--from", from_);
        settings_.to = TimeOption("--to", to_);
        if (settings_.from && settings_.to && *settings_.from > *settings_.to)
            throw CLI::ValidationError("--from", "'" + from_ + "' is after --to '" + to_ + "'");
        // Without --station the question is not narrowed to one station; the default station of
        // ChooseStation is not used here.
        if (!station_.empty()) {
            if (std::string problem = StationProblem(station_); !problem.empty())
                throw CLI::ValidationError("--station", problem);
            settings_.station = StationCall(station_);
        }
    }

    QuerySettings settings_;
    std::string format_ = "table", limitsFile_;

  private:
    Answer answer_;
    std::string from_, to_, station_;
};

class Series final : public Question {
  public:
    explicit Series(CLI::App& top)
        : Question(top, "series",
                   "The time series of channels or beacon fields, by name or channel number",
                   SeriesCommand) {
        AddSpan();
        // The names cannot be checked during the parse, since channels without a known name have
        // to be looked up in the archive; SeriesCommand does this once it is open.
        app->add_option("NAME", settings_.names,
                        "Channel names (PCU_BAT_V), channel numbers (2001) or beacon fields "
                        "(battery_voltage)")
            ->required()
            ->type_name("");
    }
    void Check() override { CheckSpan(); }
};

class Alarms final : public Question {
  public:
    explicit Alarms(CLI::App& top)
        : Question(top, "alarms",
                   "The alarms of every pass: each station's values judged in the order it "
                   "heard them, as a decode of its logs judges them",
                   AlarmsCommand) {
        AddLimitsOption(*app, limitsFile_,
                        "Judge by the limits of FILE (default: the archive's own)");
        app->add_option("--level", level_, "Only red alarms, or yellow and red (default)")
            ->type_name("red|yellow")
            ->check(CLI::IsMember({"red", "yellow"}));
        AddSpan();
    }
    void Check() override {
        CheckSpan();
        // The least level to show: yellow lets red alarms through as well.
        settings_.least = level_ == "red" ? Level::Red : Level::Yellow;
    }

  private:
    std::string level_ = "yellow";
};

class Relevel final : public Question {
  public:
    explicit Relevel(CLI::App& top)
        : Question(top, "relevel",
                   "Judge every value of the archive anew by the limits given (or the user's, "
                   "or the shipped ones), and keep them as the archive's limits",
                   RelevelCommand, false) {
        AddLimitsOption(*app, limitsFile_,
                        "The limits (default: ~/.config/novarik/limits.txt if there is one, else "
                        "the shipped limits)");
    }
};

}  // namespace

// The object keeps references to its own members and to top inside the options of app, so the
// caller must hold on to the returned pointer, and to top, until the parse is over.
std::unique_ptr<Subcommand> AddDecode(CLI::App& app, TopLevel& top) {
    return std::make_unique<Decode>(app, top);
}
std::unique_ptr<Subcommand> AddImport(CLI::App& app) {
    return std::make_unique<Import>(app);
}
std::unique_ptr<Subcommand> AddChannels(CLI::App& app) {
    return std::make_unique<Question>(app, "channels",
                                      "Every channel and beacon field in the archive: unit, count, "
                                      "first and last time, smallest, largest and last value",
                                      ChannelsCommand);
}
std::unique_ptr<Subcommand> AddSeries(CLI::App& app) {
    return std::make_unique<Series>(app);
}
std::unique_ptr<Subcommand> AddPasses(CLI::App& app) {
    return std::make_unique<Question>(
        app, "passes",
        "Every pass of every station: start, end, frames, beacon frames, samples, "
        "frames no station had brought before, and values judged red and yellow",
        PassesCommand);
}
std::unique_ptr<Subcommand> AddAlarms(CLI::App& app) {
    return std::make_unique<Alarms>(app);
}
std::unique_ptr<Subcommand> AddRelevel(CLI::App& app) {
    return std::make_unique<Relevel>(app);
}

}  // namespace novarik::cli
