// SPDX-License-Identifier: GPL-3.0-or-later
#include "files/output_set.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace novarik {

namespace {

std::string Reason(int err) {
    return std::strerror(err);
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Long names are shortened so that the temporary name stays within the system's limit.
std::string TemporaryPrefix(const std::string& outputPath) {
    return "." + FileNameOf(outputPath).substr(0, 180) + ".novarik-";
}

bool Exchange(const std::string& from, const std::string& to, unsigned flags, int& err) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return true;
    err = errno;
    return false;
}

}  // namespace

namespace {

// The file a run prepares an output in: ".NAME.novarik-tmp" beside it, locked while the run
// lives. One left by a run that was killed carries no lock any more and is replaced; one that
// is locked belongs to a run writing the same output right now. Returns -1 with errno set
// when the folder takes no new file.
int CreateTemporary(const std::string& outputPath, std::string& temp) {
    temp = DirectoryOf(outputPath) + "/" + TemporaryPrefix(outputPath) + "tmp";
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        if (errno != EEXIST) return -1;
        struct stat lst {};
        if (::lstat(temp.c_str(), &lst) != 0) continue;  // gone meanwhile
        // Only our own plain file is ours to remove.
        if (!S_ISREG(lst.st_mode) || lst.st_uid != ::geteuid())
            throw SetupError(outputPath, "a file " + temp +
                                             " of another user or kind stands where this run "
                                             "prepares its output; remove it");
        const int old = ::open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (old < 0) continue;
        if (::flock(old, LOCK_EX | LOCK_NB) != 0) {
            ::close(old);
            throw SetupError(outputPath, "another run is writing this output right now");
        }
        struct stat held {
        }, now{};
        if (::fstat(old, &held) == 0 && ::lstat(temp.c_str(), &now) == 0 &&
            held.st_ino == now.st_ino && held.st_dev == now.st_dev)
            ::unlink(temp.c_str());
        ::close(old);
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::string FileKindText(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

OutputSet::OutputSet(const std::vector<std::string>& paths, const struct stat* protectedFile) {
    if (paths.size() > kMaxFiles) throw std::logic_error("too many outputs for one run");
    files_.reserve(paths.size());
    try {
        for (const std::string& path : paths) {
            files_.push_back(Output{});
            files_.back().path = path;
            Prepare(files_.back(), protectedFile);
        }
    } catch (...) {
        Abandon();
        throw;
    }
}

OutputSet::~OutputSet() {
    if (!committed_) Abandon();
}

void OutputSet::Abandon() {
    for (Output& o : files_) {
        if (o.file) o.file->Discard();  // what was not written before stays unwritten
        o.file.reset();
        if (!o.tempPath.empty()) ::unlink(o.tempPath.c_str());
        o.tempPath.clear();
    }
}

void OutputSet::Prepare(Output& o, const struct stat* protectedFile) {
    struct stat lst {};
    if (::lstat(o.path.c_str(), &lst) == 0) {
        if (protectedFile != nullptr && lst.st_dev == protectedFile->st_dev &&
            lst.st_ino == protectedFile->st_ino)
            throw SetupError(o.path,
                             "this output would overwrite the log being decoded; rename the log");
        if (S_ISDIR(lst.st_mode)) throw SetupError(o.path, Reason(EISDIR));
        if (!S_ISREG(lst.st_mode) && !S_ISLNK(lst.st_mode))
            throw SetupError(o.path, "is " + FileKindText(lst.st_mode) +
                                         "; outputs are only written to regular files");
        o.exists = true;
        // A run holds a lock on its outputs until it ends (taken on the hidden file, which is
        // the output once in place): a second run would take them from under it.
        if (S_ISREG(lst.st_mode)) {
            const int held = ::open(o.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (held >= 0) {
                const bool busy = ::flock(held, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
                ::close(held);
                if (busy) throw SetupError(o.path, "another run is writing this output right now");
            }
        }
    } else if (errno != ENOENT) {
        throw SetupError(o.path, Reason(errno));
    }

    std::string temp;
    int fd = CreateTemporary(o.path, temp);
    if (fd >= 0) {
        o.tempPath = temp;
        // A new file has the user's mask already; a replacement keeps the earlier one's mode.
        if (o.exists && S_ISREG(lst.st_mode)) {
            (void)::fchmod(fd, lst.st_mode & 07777);
            (void)::fchown(fd, lst.st_uid, lst.st_gid);
        }
    } else {
        const int err = errno;
        // A folder that takes no new file: an earlier output of our own may still be
        // written where it is. Never through a link, never into a file with other names.
        if (!o.exists || !S_ISREG(lst.st_mode) || (err != EACCES && err != EPERM))
            throw SetupError(o.path, Reason(err));
        if (lst.st_nlink > 1)
            throw SetupError(o.path,
                             "has other hard links, and its folder takes no new file "
                             "to replace it: " +
                                 Reason(err));
        fd = ::open(o.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw SetupError(o.path, Reason(errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != lst.st_dev || st.st_ino != lst.st_ino ||
            !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw SetupError(o.path, "changed while the run was being prepared");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            throw SetupError(o.path, "another run is writing this output right now");
        }
        o.inPlace = true;
    }
    o.fd = fd;
    o.file = std::make_unique<OutputFile>(fd, o.path);
}

void OutputSet::Commit(BackgroundWriter* writer) {
    // First lines into the new files, while every earlier output is still untouched.
    for (Output& o : files_) {
        if (o.inPlace) continue;
        o.file->Flush();
        if (o.file->Failed()) {
            const SetupError error(o.path, o.file->Error());
            Abandon();
            throw error;
        }
    }

    // Every new file in place at once, or none: an exchange is undone by exchanging again.
    std::size_t done = 0;
    int err = 0;
    bool exchanged = true;
    for (; done < files_.size(); ++done) {
        Output& o = files_[done];
        if (o.inPlace) continue;
        const unsigned flags = o.exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (Exchange(o.tempPath, o.path, flags, err)) continue;
        if (err == EINVAL && exchanged) {
            // A file system without exchange: replace as plain rename does, without undo.
            exchanged = false;
            if (::rename(o.tempPath.c_str(), o.path.c_str()) == 0) {
                o.exists = false;
                continue;
            }
            err = errno;
        }
        break;
    }
    if (done < files_.size()) {
        const Output& failed = files_[done];
        for (std::size_t i = 0; i < done; ++i) {
            Output& o = files_[i];
            if (o.inPlace) continue;
            int ignored = 0;
            if (o.exists)
                Exchange(o.tempPath, o.path, RENAME_EXCHANGE, ignored);
            else
                ::unlink(o.path.c_str());
        }
        std::string reason = Reason(err);
        if (err == EPERM || err == EACCES) reason += " (it cannot be replaced here)";
        const SetupError error(failed.path, reason);
        Abandon();
        throw error;
    }
    for (Output& o : files_) {
        // After an exchange the temporary name holds the earlier output.
        if (!o.inPlace && o.exists) ::unlink(o.tempPath.c_str());
        o.tempPath.clear();
    }
    committed_ = true;

    // Files written in place are emptied only now, when nothing can be refused any more.
    for (Output& o : files_) {
        if (!o.inPlace) continue;
        if (::ftruncate(o.fd, 0) != 0) throw SetupError(o.path, Reason(errno));
        o.file->Flush();
        if (o.file->Failed()) throw SetupError(o.path, o.file->Error());
    }

    for (Output& o : files_) o.file->SetWriter(writer);
    // Room for the marks a run holds between checkpoints, so that marking a frame never moves them.
    marks_.reserve(Stride() * 2 * 16384);
    CountSubmitted();
    Mark(OutputCounts{}, true);
}

bool OutputSet::WrittenInFull(std::size_t k) const {
    const std::uint64_t* sizes = MarkAt(k);
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (sizes[i] > files_[i].file->Written()) return false;
    return true;
}

void OutputSet::Remember(const OutputCounts& counts) {
    const std::size_t n = files_.size();
    std::array<std::uint64_t, kMaxFiles + kCounts> mark;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mark[i] = files_[i].file->Submitted() + files_[i].file->BufferedSize();
        total += mark[i];
    }
    // Frames that wrote nothing need no mark of their own.
    if (!marks_.empty() && std::equal(mark.begin(), mark.begin() + n, marks_.end() - kCounts - n))
        return;
    mark[n] = counts.beaconFrames;
    mark[n + 1] = counts.telemetryLines;
    mark[n + 2] = counts.dumpBytes;
    marks_.insert(marks_.end(), mark.begin(), mark.begin() + n + kCounts);
    markedTotal_ = total;
}

void OutputSet::CountSubmitted() {
    submitted_ = 0;
    for (const Output& o : files_) submitted_ += o.file->Submitted();
}

void OutputSet::Checkpoint(const OutputCounts& counts) {
    Mark(counts, true);
    for (Output& o : files_) o.file->Flush();
    CountSubmitted();
    // Only the newest mark that has reached the disk in full, and those after it, are needed.
    // Sizes only grow from mark to mark, so the written ones come first: a binary search.
    std::size_t lo = head_, hi = MarkCount();
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (WrittenInFull(mid))
            lo = mid;
        else
            hi = mid;
    }
    head_ = lo;
    if (head_ > 4096 && head_ > MarkCount() / 2) {
        marks_.erase(marks_.begin(),
                     marks_.begin() + static_cast<std::ptrdiff_t>(head_ * Stride()));
        head_ = 0;
    }
}

bool OutputSet::Failed() const {
    for (const Output& o : files_)
        if (o.file && o.file->Failed()) return true;
    return false;
}

OutputCounts OutputSet::Finish(const OutputCounts& counts, std::vector<std::string>& problems) {
    OutputCounts result = counts;
    for (Output& o : files_) o.file->Flush();
    for (Output& o : files_) o.file->Drain();
    if (Failed()) {
        // The newest mark every file holds in full.
        std::size_t good = head_;
        for (std::size_t k = MarkCount(); k-- > head_;) {
            if (WrittenInFull(k)) {
                good = k;
                break;
            }
        }
        const std::uint64_t* mark = MarkAt(good);
        for (std::size_t i = 0; i < files_.size(); ++i) {
            Output& o = files_[i];
            o.file->Discard();
            if (::ftruncate(o.fd, static_cast<off_t>(mark[i])) != 0 && !o.file->Failed())
                problems.push_back(o.path + ": " + Reason(errno));
            if (o.file->Failed()) problems.push_back(o.path + ": " + o.file->Error());
        }
        const std::uint64_t* held = mark + files_.size();
        result = OutputCounts{held[0], held[1], held[2]};
    }
    for (Output& o : files_) {
        const bool failedBefore = o.file->Failed();
        o.file->Close();
        if (!failedBefore && o.file->Failed()) problems.push_back(o.path + ": " + o.file->Error());
    }
    return result;
}

}  // namespace novarik

namespace novarik {

namespace {

// The same file whatever the path says: its folder's identity and its name; and, when it
// exists, the file's own identity.
struct FileKey {
    dev_t dirDev = 0;
    ino_t dirIno = 0;
    std::string name;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;

    bool SameEntry(const FileKey& o) const {
        return dirDev == o.dirDev && dirIno == o.dirIno && name == o.name;
    }
    bool SameFile(const FileKey& o) const {
        return SameEntry(o) || (exists && o.exists && dev == o.dev && ino == o.ino);
    }
};

FileKey KeyOf(const std::string& path, bool follow) {
    FileKey k;
    struct stat st {};
    if (::stat(DirectoryOf(path).c_str(), &st) == 0) {
        k.dirDev = st.st_dev;
        k.dirIno = st.st_ino;
    }
    k.name = FileNameOf(path);
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) {
        k.exists = true;
        k.dev = st.st_dev;
        k.ino = st.st_ino;
    }
    return k;
}

}  // namespace

std::vector<std::string> InvocationConflicts(const std::vector<std::string>& logs,
                                             const std::vector<std::vector<std::string>>& outputs) {
    std::vector<FileKey> logKeys, logTargets;
    for (const std::string& log : logs) {
        logKeys.push_back(KeyOf(log, false));
        logTargets.push_back(KeyOf(log, true));
    }
    std::vector<std::vector<FileKey>> outKeys;
    for (const auto& paths : outputs) {
        outKeys.emplace_back();
        for (const std::string& p : paths) outKeys.back().push_back(KeyOf(p, false));
    }
    std::vector<std::string> conflicts(logs.size());
    for (std::size_t i = 0; i < logs.size(); ++i) {
        std::string& conflict = conflicts[i];
        // Its own log is the run's own check, with its own message.
        for (std::size_t o = 0; o < outKeys[i].size() && conflict.empty(); ++o)
            for (std::size_t j = 0; j < logs.size() && conflict.empty(); ++j)
                if (j != i && !logKeys[j].SameEntry(logKeys[i]) &&
                    (outKeys[i][o].SameFile(logKeys[j]) || outKeys[i][o].SameFile(logTargets[j])))
                    conflict = "its output " + outputs[i][o] + " is " + logs[j] +
                               ", a log of this command; rename one of them";
        for (std::size_t j = 0; j < i && conflict.empty(); ++j)
            if (logTargets[j].exists && logTargets[i].exists &&
                logTargets[j].SameFile(logTargets[i]))
                conflict = "is given twice (also as " + logs[j] + ")";
        for (std::size_t o = 0; o < outKeys[i].size() && conflict.empty(); ++o)
            for (std::size_t j = 0; j < i && conflict.empty(); ++j)
                for (const FileKey& earlier : outKeys[j])
                    if (outKeys[i][o].SameEntry(earlier)) {
                        // Separate runs would replace the first log's outputs with the second's.
                        conflict = "its output " + outputs[i][o] + " would also be one of " +
                                   logs[j] +
                                   "'s; rename one of the two so that their names "
                                   "differ before the first \".\"";
                        break;
                    }
    }
    return conflicts;
}

}  // namespace novarik

namespace novarik {

std::string WriteWholeFile(const std::string& path, std::string_view bytes, bool ownerOnly) {
    try {
        OutputSet out({path}, nullptr);
        // Readable by no one else from its first byte (settings that may hold a password).
        if (ownerOnly && ::fchmod(out.File(0).Fd(), 0600) != 0)
            return path + ": " + std::strerror(errno);
        out.File(0).AppendBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        out.Commit(nullptr);
        std::vector<std::string> problems;
        out.Finish({}, problems);
        return problems.empty() ? std::string() : problems.front();
    } catch (const SetupError& e) {
        return e.Path() + ": " + e.Reason();
    }
}

}  // namespace novarik
