// SPDX-License-Identifier: GPL-3.0-or-later
// The batch decoder in shared folders, on full disks and with odd files and option values,
// run as a process the way a user (or another user) runs it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "formatting/shown_text.hpp"
#include "test_support.hpp"

namespace novarik {
namespace {

namespace fs = std::filesystem;

using test::Ended;
using test::Exec;

// Puts the program and a fixed date format and decimal separator in front of the arguments, so the
// options stand before any subcommand in args. Tests that check option parsing build their own
// argument list with NOVARIK_CLI instead, so that these two options don't get into it. A different
// program path lets a test run the copy that another user can reach.
std::vector<std::string> Cli(std::vector<std::string> args,
                             const std::string& program = NOVARIK_CLI) {
    std::vector<std::string> argv{program, "--date-format", "dd.mm.yyyy", "--decimal-separator",
                                  "."};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

using test::kNobody;
const test::ChildSetup kAsNobody = [] {
    test::ChildSetup s;
    s.asNobody = true;
    return s;
}();

// Steps that need another user are run as root only.
// The programs, copied where another user can run them (the build folder may be closed to
// others): dir/bin/novarik-cli and dir/bin/novarik-sample-pass.
bool CanSwitchUser(const test::TempDir& dir) {
    // Without root there is no switching, and the function returns before it changes or copies
    // anything. Callers decide what false means: some skip the test, others go on as the current
    // user.
    if (::geteuid() != 0) return false;
    namespace fs = std::filesystem;
    // The other user has to pass through this folder to reach bin and the shared folders that
    // tests create in it. An explicit mode is used because the mode of a newly created folder is
    // narrowed by the umask.
    fs::permissions(dir.Path(), fs::perms::all);
    fs::create_directories(dir / "bin");
    fs::permissions(dir / "bin", fs::perms::all);
    for (const char* program : {NOVARIK_CLI, NOVARIK_SAMPLE_PASS})
        fs::copy_file(program, dir / ("bin/" + fs::path(program).filename().string()),
                      fs::copy_options::overwrite_existing);
    // A trial run as the other user decides the answer, since the copies may exist and still not
    // start for that user, for example on a mount that forbids execution. A test that gets true
    // can therefore blame a later failure on the case it is checking.
    return Exec({dir / "bin/novarik-cli", "--version"}, dir, kAsNobody).status == 0;
}

// Runs the generator with a scratch folder of its own, so its captured stdout and stderr don't
// land among the files a test compares. It returns the path so that a call can be nested in
// another expression. A failed run is only recorded with EXPECT, because ASSERT can't be used in a
// function that returns a value.
std::string SamplePass(const std::string& path, int passes) {
    test::TempDir scratch;
    EXPECT_EQ(Exec({NOVARIK_SAMPLE_PASS, "--passes", std::to_string(passes), path}, scratch).status,
              0);
    return path;
}

// An archive in dir that holds the log.
std::string ArchiveOf(const test::TempDir& dir, const std::string& log) {
    const std::string archive = dir / "a.sqlite";
    // The station is given on the command line, so the import needs neither an environment
    // variable nor a station.conf on the machine that runs the tests.
    EXPECT_EQ(
        Exec({NOVARIK_CLI, "import", "--archive", archive, "--station", "X", log}, dir).status, 0);
    return archive;
}

// Every file of a folder with its bytes, to show that a run changed nothing (the files the
// test keeps a program's stdout and stderr in are not the run's).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    // The map sorts by file name, so two snapshots compare equal whatever order the folder lists
    // its entries in. Links are tested first and recorded by their target, because the check for a
    // regular file would follow them. Pipes and subfolders become "?" without being opened, as
    // reading a pipe without a writer would hang. Subfolders are not entered.
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != "stdout.txt" && entry.path().filename() != "stderr.txt")
            files[entry.path().filename()] =
                entry.is_symlink() ? "-> " + fs::read_symlink(entry).string()
                                   : (entry.is_regular_file() ? test::ReadFile(entry.path()) : "?");
    return files;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa", at 0 and at 1. The patterns used in this file can't overlap themselves, so for
// them this is the plain number of occurrences.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(CliHardening, PlantedLinksInASharedFolderAreNeverFollowed) {
    test::TempDir dir;
    // Mode 01777 is that of /tmp: everyone may create entries, but the sticky bit keeps users from
    // removing or renaming what belongs to others. Another user can thus plant names here that the
    // decoder is about to use.
    const std::string shared = dir / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const std::string victim = dir / "victim.conf";
    test::WriteFile(victim, std::string("precious\n"));
    const std::string log = SamplePass(shared + "/pass.kss", 1);

    // Planted by another user where one can be had, else by ourselves.
    const std::vector<std::string> plant = {"/bin/sh",
                                            "-c",
                                            "ln -s \"$1\" \"$2/pass.txt\" && "
                                            "ln -s /dev/null \"$2/pass.bin\"",
                                            "plant",
                                            victim,
                                            shared};
    // In the shell command the word "plant" fills $0, which makes the victim $1 and the shared
    // folder $2. Making a link needs no rights on its target, so the other user can aim one at a
    // file that is not theirs.
    EXPECT_EQ(Exec(plant, dir, CanSwitchUser(dir) ? kAsNobody : test::ChildSetup{}).status, 0);
    const Ended e = Exec(Cli({log}), dir);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(test::ReadFile(victim), "precious\n");
    for (const char* name : {"/pass.txt", "/pass.bin"}) {
        // symlink_status looks at the entry itself. A plain status would follow a link that is
        // still there, find victim.conf to be a regular file and let the check pass for pass.txt.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared + name))) << name;
    }
    EXPECT_NE(test::ReadFile(shared + "/pass.txt").find("Frame #1 "), std::string::npos);
}

TEST(CliHardening, PipesDevicesAndOddOutputsAreRefusedAtOnce) {
    test::TempDir dir;
    ::mkfifo((dir / "f.kss").c_str(), 0644);
    const std::string log = SamplePass(dir / "pass.kss", 1);
    ::mkfifo((dir / "pass.txt").c_str(), 0644);
    // Taken after both pipes and the log exist, so any output or temporary file that a refused run
    // leaves here shows up as a difference.
    const auto before = Snapshot(dir.Path());

    struct Case {
        std::string log, message;
    };
    // The first two cases are bad inputs. The third is a good log whose report name, pass.txt, is
    // already taken by a pipe, so the refusal has to come from looking at the output.
    const Case cases[] = {
        {dir / "f.kss", dir / "f.kss" + ": is a named pipe (FIFO), not a log file"},
        {"/dev/zero", "/dev/zero: is a device, not a log file"},
        {log,
         dir / "pass.txt" + ": is a named pipe (FIFO); outputs are only written to regular files"},
    };
    for (const Case& c : cases) {
        const Ended e = Exec(Cli({c.log}), dir);
        EXPECT_EQ(e.status, 1) << c.log;
        EXPECT_EQ(e.err, "novarik-cli: " + c.message + "\n");
        // Opening a pipe normally blocks until the other end is opened, and no one ever does that
        // here. The time limit tells a prompt refusal from a run that got stuck first.
        EXPECT_LT(e.seconds, 1.0) << "an open that waits for a writer";
    }
    // Outputs are named after the log and lie beside it, so a run that took the device for a log
    // would have tried to create this file in /dev.
    EXPECT_FALSE(fs::exists("/dev/zero.txt"));
    EXPECT_EQ(Snapshot(dir.Path()), before) << "a refused run leaves no file behind";
}

TEST(CliHardening, SignalsAreNeverDropped) {
    test::TempDir dir;
    test::WriteFile(dir / "empty.kss", test::Bytes{});
    // SIGINT already pending when the decoder starts, and a log with no frames at all.
    test::ChildSetup pendingInterrupt;
    pendingInterrupt.pendingSignal = SIGINT;
    const Ended e = Exec(Cli({dir / "empty.kss"}), dir, pendingInterrupt);
    // SIGINT is 2, so the expected status is 130, the shell's convention for a program ended by a
    // signal. The message checked next shows that the program noticed the signal and reported it,
    // since the signal's default action would end it without a word.
    EXPECT_EQ(e.status, 128 + SIGINT) << e.err;
    EXPECT_NE(e.err.find("stopped by signal"), std::string::npos);
}

TEST(CliHardening, FullDiskEndsOnWholeLinesWithTrueCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // A small log goes through on one core; a large one on two, in chunks written side by
    // side, where the disk may fill up inside any chunk's output.
    struct Case {
        int passes;
        const char* diskSize;
    };
    for (const Case& c : {Case{3, "size=200k"}, Case{520, "size=8m"}}) {
        SCOPED_TRACE(std::to_string(c.passes) + " passes");
        test::TempDir dir;
        const std::string disk = dir / "disk";
        fs::create_directory(disk);
        // The skip leaves the whole test, not just this round of the loop. Being root is not
        // always enough to mount, for example inside a container.
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, c.diskSize) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        // Unmounts on every way out of the loop body, including a failed ASSERT. It is declared
        // after dir and so destroyed before it, which means the mount is gone by the time the
        // temporary folder is cleaned up. MNT_DETACH lets the unmount succeed even if something
        // still holds a file open there.
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{disk};

        const std::string log = SamplePass(disk + "/pass.kss", c.passes);
        // The captured stdout and stderr go to dir, outside the small disk. On the full disk the
        // error message and the summary checked below could be lost themselves.
        const Ended e = Exec(Cli({"-j", "2", log}), dir);
        EXPECT_EQ(e.status, 1);
        EXPECT_NE(e.err.find("No space left on device"), std::string::npos) << e.err;
        const std::string report = test::ReadFile(disk + "/pass.txt");
        const std::string tlm = test::ReadFile(disk + "/pass.tlm");
        // A report block ends with this line of 61 equals signs and CRLF, 63 bytes in all. A
        // report that was cut short must end exactly on it, or hold no frame at all.
        const std::string rule = std::string(61, '=') + "\r\n";
        // Has to stop the test: with a shorter report the subtraction below would wrap around to a
        // huge position and compare would throw. The size check on the telemetry text guards its
        // substr in the same way.
        ASSERT_GE(report.size(), rule.size());
        EXPECT_TRUE(report.compare(report.size() - rule.size(), rule.size(), rule) == 0 ||
                    report.find("Frame #") == std::string::npos);
        ASSERT_GE(tlm.size(), 2u);
        EXPECT_EQ(tlm.substr(tlm.size() - 2), "\r\n");
        // Builds the expected summary from what is really on the disk, so counts of lines that
        // were attempted but lost would not match. One is taken off the telemetry lines because
        // the file starts with a line naming the log: four line ends mean three telemetry lines.
        const std::string counts = std::to_string(Count(report, "Frame #")) + " beacon frames, " +
                                   std::to_string(Count(tlm, "\r\n") - 1) + " telemetry lines, " +
                                   std::to_string(fs::file_size(disk + "/pass.bin")) +
                                   " dump bytes";
        EXPECT_NE(e.out.find(counts), std::string::npos) << e.out << "\nfiles hold: " << counts;

        // A disk already full: the earlier outputs stay as they were.
        const auto before = Snapshot(disk);
        {
            // Writes blocks until the stream fails, which is when the disk has no room left. The
            // inner scope closes the file before the decoder starts, so nothing of it is still
            // buffered.
            std::ofstream filler(disk + "/filler", std::ios::binary);
            const std::string block(4096, 'f');
            while (filler.write(block.data(), block.size())) {
            }
        }
        const Ended full = Exec(Cli({"-j", "2", log}), dir);
        EXPECT_EQ(full.status, 1);
        EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
        // The filler was created after the snapshot, so it has to go before the two states can be
        // equal.
        fs::remove(disk + "/filler");
        EXPECT_EQ(Snapshot(disk), before);
    }
}

TEST(CliHardening, ARefusedRunInASharedFolderChangesNothing) {
    test::TempDir dir;
    if (!CanSwitchUser(dir)) GTEST_SKIP() << "needs root to act as two users";
    const std::string shared = dir / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    // The user's earlier run, then root's dump of the same name, writable by all.
    const std::string log = shared + "/p.kss";
    // Both runs use the copied program, because the other user may have no access to the build
    // folder.
    const std::string cli = dir / "bin/novarik-cli";
    EXPECT_EQ(Exec({dir / "bin/novarik-sample-pass", log}, dir, kAsNobody).status, 0);
    EXPECT_EQ(Exec(Cli({log}, cli), dir, kAsNobody).status, 0);
    fs::remove(shared + "/p.bin");
    // The file belongs to root but gets mode 0666, so its permission bits let the other user write
    // its bytes. The sticky folder still forbids that user to remove it or rename a new file over
    // it.
    test::WriteFile(shared + "/p.bin", std::string("root's\n"));
    ::chmod((shared + "/p.bin").c_str(), 0666);
    const auto before = Snapshot(shared);

    const Ended e = Exec(Cli({log}, cli), dir, kAsNobody);
    EXPECT_EQ(e.status, 1);
    // rfind with position 0 tests for a prefix: it gives 0 only if the message starts with this
    // text. The same idiom is used on the telemetry files in other tests.
    EXPECT_EQ(e.err.rfind("novarik-cli: " + shared + "/p.bin: ", 0), 0u) << e.err;
    // The other outputs, p.txt and p.tlm, belong to the user and could have been replaced. They
    // must be untouched too, so the trouble with p.bin has to be found before any output is
    // changed.
    EXPECT_EQ(Snapshot(shared), before);
}

TEST(CliHardening, ReadOnlyFolderWithWritableOutputsIsWrittenInPlace) {
    test::TempDir dir;
    if (!CanSwitchUser(dir)) GTEST_SKIP() << "root writes into any folder";
    // The folder ends up with mode 0555, so no new file can be created in it and none renamed into
    // place. The outputs themselves belong to the user, which leaves writing into the existing
    // files as the only way.
    const std::string folder = dir / "ro";
    fs::create_directory(folder);
    const std::string log = SamplePass(folder + "/pass.kss", 1);
    for (const char* name : {"/pass.txt", "/pass.tlm", "/pass.bin"})
        test::WriteFile(folder + name, std::string("earlier\r\n"));
    ::chown(folder.c_str(), kNobody, kNobody);
    for (const auto& entry : fs::directory_iterator(folder))
        ::chown(entry.path().c_str(), kNobody, kNobody);
    ::chmod(folder.c_str(), 0555);

    const Ended e = Exec(Cli({log}, dir / "bin/novarik-cli"), dir, kAsNobody);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(test::ReadFile(folder + "/pass.txt").find("Frame #1 "), std::string::npos);
    // The telemetry file must begin with the log's name, which shows that the old text "earlier"
    // was replaced from the first byte and not appended to.
    EXPECT_EQ(test::ReadFile(folder + "/pass.tlm").rfind(log + "\r\n", 0), 0u);
}

TEST(CliHardening, LogsOfOneCommandNeverWriteEachOther) {
    test::TempDir dir;
    const std::string p = SamplePass(dir / "p.kss", 1);
    const std::string bin = dir / "p.bin";
    fs::copy_file(p, bin);
    const std::string pass = SamplePass(dir / "pass.kss", 1);
    // Output names are cut at the first dot of the log's name, so pass.v2.kss would write
    // pass.txt, pass.tlm and pass.bin, just as pass.kss does. In the same way p.kss would write
    // p.bin, which is itself one of the logs given.
    const std::string v2 = SamplePass(dir / "pass.v2.kss", 2);

    const Ended e = Exec(Cli({bin, p, pass, v2}), dir);
    // One refused log makes the status 1 for the whole command, although pass.kss is still
    // decoded.
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(test::ReadFile(bin), test::ReadFile(p)) << "another log was overwritten";
    EXPECT_NE(e.err.find(p + ": its output " + bin + " is " + bin), std::string::npos) << e.err;
    EXPECT_NE(e.err.find(v2 + ": its output"), std::string::npos) << e.err;
    // pass.kss ran alone and its outputs are its own.
    EXPECT_NE(e.out.find(pass + ": "), std::string::npos);
    EXPECT_EQ(e.out.find(v2 + ": "), std::string::npos);
    EXPECT_EQ(test::ReadFile(dir / "pass.tlm").rfind(pass + "\r\n", 0), 0u);
}

// Arguments a command does not take are named in the order they were given.
TEST(CliHardening, UnexpectedArgumentsAreSaidInTheirOrder) {
    test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"passes", "--station", "DL0ABC"},
         "The following arguments were not expected: --station DL0ABC"},
        {{"serve", "--port", "18095", "--x"},
         "The following arguments were not expected: --port 18095 --x"},
        {{"passes", "extra"}, "The following argument was not expected: extra"},
    };
    for (const Case& c : cases) {
        // Built without Cli, so that the arguments in the message are exactly the ones in the
        // table. Status 2 marks a usage error, while 1 stands for a run that failed.
        std::vector<std::string> argv{NOVARIK_CLI};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Ended e = Exec(argv, dir);
        EXPECT_EQ(e.status, 2) << c.said;
        EXPECT_EQ(e.err, c.said + "\nRun with --help for more information.\n");
    }
}

TEST(CliHardening, OptionValuesAreChecked) {
    test::TempDir dir;
    test::WriteFile(dir / "a.kss", test::Bytes{});
    struct Case {
        std::string option, value, message;
    };
    // The two-byte character is expected to be called not ASCII, while ",," is called not one
    // character. The ASCII check therefore has to come before the length check, or the first
    // message would be misleading.
    const Case cases[] = {
        {"--date-format", "dd\nmm\nyyyy", "the separator '\\n' is not a printable character"},
        {"--date-format", "", "an empty value"},
        {"--date-format", "dd\xe2\x82\xacmm\xe2\x82\xacyyyy", "not ASCII"},
        {"--date-format", "ddXmmXyyyy", "not dd, mm and yyyy"},
        {"--decimal-separator", "\n", "is not a printable character"},
        {"--decimal-separator", "5", "is a letter or digit"},
        {"--decimal-separator", "-", "is a sign"},
        {"--decimal-separator", "+", "is a sign"},
        {"--decimal-separator", "", "an empty value"},
        {"--decimal-separator", "\xc3\xa9", "is not an ASCII character"},
        {"--decimal-separator", ",,", "is not one character"},
    };
    for (const Case& c : cases) {
        const Ended e = Exec({NOVARIK_CLI, c.option, c.value, dir / "a.kss"}, dir);
        EXPECT_EQ(e.status, 2) << c.option << " " << c.value;
        EXPECT_NE(e.err.find(c.option + ": "), std::string::npos) << e.err;
        EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
        // A log without frames still gets its empty outputs in a normal run, so a missing a.txt
        // shows that the bad option stopped the program before it decoded anything.
        EXPECT_FALSE(fs::exists(dir / "a.txt"));
    }
}

TEST(CliHardening, LostSummaryIsAFailure) {
    test::TempDir dir;
    test::WriteFile(dir / "a.kss", test::Bytes{});
    // /dev/full can be opened, but each write to it fails with "No space left on device". An empty
    // log alone ends with status 0, so the 1 expected here comes from the lost summary.
    const Ended e = Exec(Cli({dir / "a.kss"}), dir, {}, "/dev/full");
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err,
              "novarik-cli: no KISS frame found in " + (dir / "a.kss") +
                  "\nnovarik-cli: write error on standard output: No space left on device\n");
}

// A run's outputs are its own until it ends: a second run on them is refused and changes
// nothing, whichever way the first writes them.
TEST(CliHardening, ASecondRunOnOutputsBeingWrittenIsRefused) {
    test::TempDir dir;
    SamplePass(dir / "a.kss", 1);
    ASSERT_EQ(Exec(Cli({dir / "a.kss"}), dir).status, 0);
    const auto before = Snapshot(dir.Path());
    // The lock a running run holds on its report.
    const int report = ::open((dir / "a.txt").c_str(), O_RDONLY);
    // An flock belongs to the open file, not to its name, so the decoder's own open of a.txt meets
    // it as a foreign lock. LOCK_NB makes the test fail instead of hanging if the lock is already
    // taken. Closing the descriptor releases it.
    ASSERT_EQ(::flock(report, LOCK_EX | LOCK_NB), 0);
    const Ended e = Exec(Cli({dir / "a.kss"}), dir);
    ::close(report);
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find(dir / "a.txt" + ": another run is writing this output right now"),
              std::string::npos)
        << e.err;
    EXPECT_TRUE(Snapshot(dir.Path()) == before);
    EXPECT_EQ(Exec(Cli({dir / "a.kss"}), dir).status, 0) << "free again once it has ended";
}

// What the decoder says of logs that are not what they seem, and of names that clash.
TEST(CliHardening, LogsThatAreNotWhatTheySeemAreSaidSo) {
    test::TempDir dir;
    const std::string sample = test::ReadFile(SamplePass(dir / "sample.kss", 1));
    std::string noise(5000, '\0');
    // The values run from 0 to 190 and so never reach 0xC0, which is 192, the byte that delimits
    // KISS frames. For example, i = 6 gives 222 % 191 = 31. The noise can't contain a frame by
    // accident.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 37) % 191);
    // Starts at the middle and moves on until neither the last byte kept nor the first one dropped
    // is a frame delimiter. Otherwise the file could end on a frame boundary and the warning about
    // a cut frame would rightly be absent.
    std::size_t cut = sample.size() / 2;
    while (sample[cut] == '\xC0' || sample[cut - 1] == '\xC0') ++cut;
    test::WriteFile(dir / "text.kss", std::string("not a log, just words\n"));
    test::WriteFile(dir / "noise.kss", noise);
    test::WriteFile(dir / "empty.kss", std::string());
    test::WriteFile(dir / "cut.kss", sample.substr(0, cut));
    test::WriteFile(dir / "x.one.kss", sample);
    test::WriteFile(dir / "x.two.kss",
                    sample.substr(0, sample.find('\xC0', sample.size() / 3) + 1));
    test::WriteFile(dir / "sample.kss.heard", std::string("1 2026-03-14T10:00:04.000Z\n"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // on stderr; empty: nothing
    };
    // The order matters, because the cases share one folder. x.one.kss and x.two.kss both write
    // x.txt, x.tlm and x.bin. Together they are refused, then x.one.kss writes the outputs, then
    // x.two.kss replaces them with a notice, and its second run is silent because the outputs are
    // by then its own.
    const Case cases[] = {
        {{"text.kss"}, 0, "novarik-cli: no KISS frame found in text.kss"},
        {{"noise.kss"}, 0, "novarik-cli: no KISS frame found in noise.kss"},
        {{"empty.kss"}, 0, "novarik-cli: no KISS frame found in empty.kss"},
        {{"cut.kss"}, 0, "novarik-cli: cut.kss ends inside a frame"},
        {{"sample.kss"}, 0, ""},
        {{"x.one.kss", "x.two.kss"}, 1, "would also be one of x.one.kss's; rename one of the two"},
        {{"x.one.kss"}, 0, ""},
        {{"x.two.kss"},
         0,
         "novarik-cli: x.two.kss: replaces the outputs that x.one.kss gave (x.txt, ...)"},
        {{"x.two.kss"}, 0, ""},
        // Our own side file would replace the capture's outputs with empty ones.
        {{"sample.kss.heard"},
         1,
         "novarik-cli: sample.kss.heard: is the side file of the times sample.kss's frames "
         "were heard, not a log; decode sample.kss itself"},
        // A misspelt subcommand would decode the logs after it.
        {{"imprt", "x.one.kss"}, 2, "'imprt' is no file; did you mean the subcommand import?"},
        {{"serie", "x.one.kss"}, 2, "did you mean the subcommand series?"},
    };
    const std::string folder = dir.Path().string();
    test::ChildSetup inDir;
    // The logs are named relative to this folder, so messages carry the short names that the table
    // expects.
    inDir.workingDir = folder;
    for (const Case& c : cases) {
        const Ended e = Exec(Cli(c.args), dir, inDir);
        EXPECT_EQ(e.status, c.status) << c.args[0] << ": " << e.err;
        // An empty expectation needs its own branch: searching for an empty string succeeds in any
        // text, so the general check would accept unwanted messages.
        if (c.message.empty())
            EXPECT_EQ(e.err, "") << c.args[0];
        else
            EXPECT_NE(e.err.find(c.message), std::string::npos) << c.args[0] << ": " << e.err;
        // A refused run replaces nothing, so it must not say that it did.
        if (c.status != 0) {
            EXPECT_EQ(e.err.find("replaces the outputs"), std::string::npos) << e.err;
        }
    }
    // Refused before anything is written.
    fs::remove(dir / "sample.txt");
    for (const auto& refused :
         {std::vector<std::string>{"imprt", "sample.kss"}, {"sample.kss.heard"}})
        EXPECT_NE(Exec(Cli(refused), dir, inDir).status, 0) << refused[0];
    EXPECT_FALSE(fs::exists(dir / "sample.txt"));
    // A file without a frame of ours (noise saved under a log's name) keeps the log's outputs;
    // once they are gone, it gives its empty ones as any such file does.
    const std::string report = test::ReadFile(dir / "x.txt");
    test::WriteFile(dir / "x.two.kss", noise);
    const Ended kept = Exec(Cli({"x.two.kss"}), dir, inDir);
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.err,
              "novarik-cli: x.two.kss: holds no NOVARIK-1B frame, so its outputs would be empty; "
              "the earlier x.tlm, x.bin, x.txt are kept (remove them to decode it anyway)\n");
    EXPECT_EQ(test::ReadFile(dir / "x.txt"), report);
    // With the earlier outputs out of the way there is nothing left to protect, and the same noise
    // file is accepted with status 0.
    for (const char* out : {"x.tlm", "x.bin", "x.txt"}) fs::remove(dir / out);
    EXPECT_EQ(Exec(Cli({"x.two.kss"}), dir, inDir).status, 0);
    EXPECT_TRUE(fs::exists(dir / "x.txt"));
    // Exports alone say what they wrote.
    const Ended only = Exec(Cli({"--export", "csv", "--export-only", "sample.kss"}), dir, inDir);
    EXPECT_NE(
        only.out.find("sample.kss: 57 beacon frames, 333 samples, 0 red, 0 yellow alarms -> "),
        std::string::npos)
        << only.out;
}

// The station's call from every source is checked alike and kept in upper case.
TEST(CliHardening, StationsFromEverySourceAreChecked) {
    test::TempDir dir;
    const std::string log = SamplePass(dir / "a.kss", 1);
    const std::string archive = dir / "a.sqlite";
    // A terminal control sequence, a line break, a byte that is not valid UTF-8 and a call that is
    // far too long. Each is tried through the environment and through --station, and the message
    // has to name the source it came from.
    const std::string bad[] = {"\x1b[2J\x1b[H", "DL0\nABC", "DL\xff", std::string(300, 'A')};
    for (const std::string& value : bad) {
        const Ended e = Exec({NOVARIK_CLI, "import", "--archive", archive, log}, dir,
                             test::WithEnv({{"NOVARIK_STATION", value}}));
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.err.find("NOVARIK_STATION "), std::string::npos) << e.err;
        EXPECT_EQ(e.err.find(value), std::string::npos) << "never printed as it is";
        const Ended given =
            Exec({NOVARIK_CLI, "import", "--archive", archive, "--station", value, log}, dir);
        EXPECT_EQ(given.status, 2);
        EXPECT_NE(given.err.find("--station: "), std::string::npos) << given.err;
    }
    // station.conf's station, the default when neither is given, is checked alike.
    fs::create_directories(dir / "config/novarik");
    // XDG_CONFIG_HOME points the program to this folder instead of the real user's configuration.
    // With no --station and NOVARIK_STATION passed as nullopt, the station can only come from this
    // file.
    test::WriteFile(dir / "config/novarik/station.conf", "station " + std::string(300, 'A') + "\n");
    const std::string config = dir / "config";
    const Ended configured =
        Exec({NOVARIK_CLI, "import", "--archive", archive, log}, dir,
             test::WithEnv({{"NOVARIK_STATION", std::nullopt}, {"XDG_CONFIG_HOME", config}}));
    EXPECT_EQ(configured.status, 2);
    EXPECT_NE(configured.err.find("station.conf: station is longer than 64 characters"),
              std::string::npos)
        << configured.err;
    // Its message quotes the value escaped, whatever it holds.
    for (const std::string value : {"DL0\x1b[31mABC", "DL\xff"}) {
        test::WriteFile(dir / "config/novarik/station.conf", "station " + value + "\n");
        const Ended quoted =
            Exec({NOVARIK_CLI, "import", "--archive", archive, log}, dir,
                 test::WithEnv({{"NOVARIK_STATION", std::nullopt}, {"XDG_CONFIG_HOME", config}}));
        EXPECT_EQ(quoted.status, 2);
        EXPECT_NE(quoted.err.find("station.conf:1: "), std::string::npos) << quoted.err;
        EXPECT_EQ(quoted.err.find(value), std::string::npos) << quoted.err;
        EXPECT_FALSE(NeedsShowing(quoted.err, true)) << quoted.err;
    }
    // Checked after all the refused imports: the station must be judged before the archive is
    // created.
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(Exec({NOVARIK_CLI, "import", "--archive", archive, log}, dir,
                   test::WithEnv({{"NOVARIK_STATION", "dl0abc"}}))
                  .status,
              0);
    const Ended again =
        Exec({NOVARIK_CLI, "import", "--archive", archive, "--station", "Dl0AbC", log}, dir);
    // The first import stored dl0abc in upper case, so Dl0AbC is the same station and the same log
    // is recognised as a repeat.
    EXPECT_NE(again.out.find("already in"), std::string::npos) << again.out;
    const Ended passes =
        Exec({NOVARIK_CLI, "passes", "--archive", archive, "--format", "csv"}, dir);
    // The leading line break ties the match to the start of a row below the CSV header. One row
    // means that the second import added no second pass.
    EXPECT_EQ(Count(passes.out, "\nDL0ABC,"), 1u) << passes.out;
    const Ended series = Exec(
        {NOVARIK_CLI, "series", "--archive", archive, "--station", "dl0abc", "battery_voltage"},
        dir);
    // One row for each of the 57 beacon frames in a one-pass sample, found although the station is
    // asked for in lower case.
    EXPECT_EQ(Count(series.out, "battery_voltage"), 57u);
}

// Option values that cannot be meant, each a usage error that says why.
TEST(CliHardening, DatesAndEmptyValuesAreUsageErrors) {
    test::TempDir dir;
    const std::string log = SamplePass(dir / "a.kss", 1);
    const std::string archive = ArchiveOf(dir, log);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // "2026-3-140" and "2026-03-2x" have the ten characters of a proper date, so checking the
    // length is not enough. 2026-02-31 has the right form but no such day exists, while the leap
    // day 2024-02-29 is accepted. A time of day needs its Z. The unknown channel 9999 is well
    // formed, so it gives status 1 and not 2.
    const Case cases[] = {
        {{"series", "--from", "2026-02-31", "2001"}, 2, "--from: '2026-02-31' is not a time"},
        {{"series", "--from", "2026-3-140", "2001"}, 2, "--from: '2026-3-140' is not a time"},
        {{"series", "--to", "2026-03-2x", "2001"}, 2, "--to: '2026-03-2x' is not a time"},
        {{"series", "--to", "2026-03-14T10:00:00", "2001"}, 2, "is not a time"},
        {{"series", "--from", "2026-03-15", "--to", "2026-03-14", "2001"},
         2,
         "--from: '2026-03-15' is after --to '2026-03-14'"},
        {{"series", "--station", "", "2001"}, 2, "--station: is empty"},
        {{"series", "9999"}, 1, "9999: no such channel"},
        {{"series", "--from", "2024-02-29", "--to", "2026-03-15T00:00:00Z", "2001"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{NOVARIK_CLI};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Position 2 is just after the program and the subcommand, which gives "series --archive
        // FILE" followed by the rest of the case.
        argv.insert(argv.begin() + 2, {"--archive", archive});
        const Ended e = Exec(argv, dir);
        EXPECT_EQ(e.status, c.status) << c.args[2] << " " << e.err;
        EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
    }
    // A date as --to is the whole of that day: the pass of 2026-03-14, every row of it.
    const auto rows = [&](std::vector<std::string> span) {
        std::vector<std::string> argv{NOVARIK_CLI, "series", "--archive", archive, "2001"};
        argv.insert(argv.end(), span.begin(), span.end());
        return Exec(argv, dir).out;
    };
    const std::string all = rows({});
    // Guards the comparisons below, which would also hold if every query came back empty.
    EXPECT_GT(all.size(), 100u);
    // If --to meant midnight at the start of the day, this range would be a single instant and
    // lose the pass at 10:00.
    EXPECT_EQ(rows({"--from", "2026-03-14", "--to", "2026-03-14"}), all);
    EXPECT_EQ(rows({"--to", "2026-03-13"}), rows({"--to", "2026-03-13T23:59:59Z"}));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"import", "--archive", "", log},
          std::vector<std::string>{"--archive", "", log},
          std::vector<std::string>{"import", "--archive", archive, "--station", "", log},
          std::vector<std::string>{"--archive", archive, "--station", "", log}}) {
        std::vector<std::string> argv{NOVARIK_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        const Ended e = Exec(argv, dir);
        EXPECT_EQ(e.status, 2) << e.err;
        EXPECT_NE(e.err.find("is empty"), std::string::npos) << e.err;
    }
    // Two of the commands above decode the log as well as naming an archive. They would have
    // written a.txt if the empty value had been noticed only after decoding.
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

// Help, version and answers that cannot be written are failures, with their real reason.
TEST(CliHardening, LostHelpVersionAndAnswersAreFailures) {
    test::TempDir dir;
    const std::string log = SamplePass(dir / "a.kss", 1);
    const std::string archive = ArchiveOf(dir, log);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{NOVARIK_CLI, "--version"},
          std::vector<std::string>{NOVARIK_CLI, "--help"},
          std::vector<std::string>{NOVARIK_CLI, "passes", "--archive", archive},
          std::vector<std::string>{NOVARIK_CLI, "series", "--archive", archive, "2001"}}) {
        // Buffered output may not fail until it is flushed at the end, so the program has to check
        // standard output after its last write before it can settle on a status.
        const Ended e = Exec(args, dir, {}, "/dev/full");
        EXPECT_EQ(e.status, 1) << args[1];
        EXPECT_NE(e.err.find("write error on standard output: No space left on device"),
                  std::string::npos)
            << e.err;
    }
}

// Queries open the archive read-only: they work where the user may not write, and leave no
// files behind that would stop a later import.
// A reader that stops reading (`| head`) ends a query quietly with status 0, as grep does.
TEST(CliHardening, AQueryIntoAClosedPipeEndsQuietly) {
    test::TempDir dir;
    // One pass already gives 57 rows for battery_voltage, so twenty passes and four channels give
    // far more text than the 100 bytes that head reads before it exits.
    const std::string log = SamplePass(dir / "a.kss", 20);
    const std::string archive = dir / "a.sqlite";
    ASSERT_EQ(Exec(Cli({"import", "--archive", archive, "--station", "X", log}), dir).status, 0);
    // bash is needed for PIPESTATUS, which holds the status of the query itself, whereas $? would
    // give that of head. A query killed by SIGPIPE would show up as 141.
    const Ended e = Exec({"/bin/bash", "-c",
                          "'" + std::string(NOVARIK_CLI) + "' series --archive '" + archive +
                              "' battery_voltage power_current status1 status2 | head -c 100 "
                              ">/dev/null; echo \"status ${PIPESTATUS[0]}\""},
                         dir);
    EXPECT_EQ(e.out, "status 0\n");
    EXPECT_EQ(e.err, "");
}

TEST(CliHardening, QueriesOnWriteProtectedArchives) {
    test::TempDir dir;
    const bool root = CanSwitchUser(dir);
    const std::string cli = root ? dir / "bin/novarik-cli" : NOVARIK_CLI;
    // With root available, the archive belongs to root and the queries run as another user.
    // Without root, the same user plays both parts and the rights are taken away by file modes
    // alone.
    const test::ChildSetup asUser = root ? kAsNobody : test::ChildSetup{};
    // SQLite keeps these two files beside a database in write-ahead-log mode. Finding either one
    // after a query means that the query did not clean up.
    auto wal = [](const std::string& archive) {
        return fs::exists(archive + "-wal") || fs::exists(archive + "-shm");
    };
    // Someone else's archive in a folder the user may not write.
    fs::create_directories(dir / "theirs");
    const std::string log = SamplePass(dir / "theirs/a.kss", 1);
    const std::string theirs = dir / "theirs/a.sqlite";
    ASSERT_EQ(Exec({cli, "import", "--archive", theirs, "--station", "X", log}, dir).status, 0);
    fs::permissions(theirs, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Taking away write permission on the folder prevents new files beside the archive, so the
    // query must manage without creating any.
    if (!root) fs::permissions(dir / "theirs", fs::perms::owner_read | fs::perms::owner_exec);
    const Ended read = Exec({cli, "passes", "--archive", theirs}, dir, asUser);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(Count(read.out, "\nX "), 1u) << read.out;
    EXPECT_FALSE(wal(theirs));
    // An import there is refused for what it is: no right to write, not a file it cannot read.
    const Ended write = Exec({cli, "import", "--archive", theirs, "--station", "Y", log}, dir, asUser);
    EXPECT_EQ(write.status, 1);
    EXPECT_NE(write.err.find(theirs + ": cannot be written: "), std::string::npos) << write.err;
    // Gives back the write permission taken above, without which an ordinary user could not delete
    // the folder's contents.
    fs::permissions(dir / "theirs", fs::perms::owner_all);

    // The user's own archive, made read-only for a while.
    fs::create_directories(dir / "own");
    const std::string own = dir / "own/a.sqlite";
    fs::copy_file(log, dir / "own/a.kss");
    if (root) {
        ASSERT_EQ(::chown((dir / "own").c_str(), kNobody, kNobody), 0);
    }
    if (root) {
        ASSERT_EQ(::chown((dir / "own/a.kss").c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(
        Exec({cli, "import", "--archive", own, "--station", "X", dir / "own/a.kss"}, dir, asUser)
            .status,
        0);
    fs::permissions(own, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Here only the archive is read-only and the folder is still writable, unlike in the first
    // half. Side files could be created this time, so their absence depends on how the query opens
    // the archive.
    const Ended query = Exec({cli, "channels", "--archive", own}, dir, asUser);
    EXPECT_EQ(query.status, 0) << query.err;
    EXPECT_FALSE(wal(own)) << "a query left the write-ahead log's files behind";
    fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    // The two-pass sample is written outside own and then copied in, so this import brings a log
    // that differs from a.kss and really has to write to the archive.
    test::WriteFile(dir / "own/b.kss", test::ReadFile(SamplePass(dir / "b.kss", 2)));
    if (root) {
        ASSERT_EQ(::chown((dir / "own/b.kss").c_str(), kNobody, kNobody), 0);
    }
    const Ended later =
        Exec({cli, "import", "--archive", own, "--station", "X", dir / "own/b.kss"}, dir, asUser);
    EXPECT_EQ(later.status, 0) << later.err;
}

}  // namespace
}  // namespace novarik
