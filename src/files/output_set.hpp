// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files/output_file.hpp"

namespace novarik {

// A run that could not start (an output that cannot be prepared, a log that cannot be read):
// the file concerned and the system's reason.
class SetupError : public std::runtime_error {
  public:
    SetupError(std::string path, std::string reason)
        : std::runtime_error(path + ": " + reason),
          path_(std::move(path)),
          reason_(std::move(reason)) {}
    const std::string& Path() const { return path_; }
    const std::string& Reason() const { return reason_; }

  private:
    std::string path_;
    std::string reason_;
};

// What a file that is not a regular one is, for a message: "a named pipe (FIFO)", "a device"...
std::string FileKindText(mode_t mode);

// Counters of what a run has put into its outputs, remembered with every checkpoint so that
// a run cut back after a failed write reports what its files really hold.
struct OutputCounts {
    std::uint64_t beaconFrames = 0;
    std::uint64_t telemetryLines = 0;
    std::uint64_t dumpBytes = 0;
};

// The files of one run, made safe to write in a shared folder:
// - only regular files are written; a FIFO, device, socket or directory is refused, and a
//   symbolic link is replaced by a file (its target is never opened);
// - a new file is prepared beside each output and put in place only when every output has
//   been prepared and its first lines have reached the disk, so a refused run changes nothing;
// - where the folder cannot take a new file but the earlier output can be written, that file
//   is written in place;
// - after a failed write every file is cut back to the last checkpoint that reached the disk
//   in full, which is always a whole line, entry or frame.
class OutputSet {
  public:
    // Prepares every path; throws SetupError, leaving everything as it was, when one cannot
    // be written. `protectedFile` (the log being read) is never an output.
    OutputSet(const std::vector<std::string>& paths, const struct stat* protectedFile);
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Marks closer together than this are passed over (see Mark).
    static constexpr std::uint64_t kMarkSpacing = 4096;

    std::size_t Size() const { return files_.size(); }
    OutputFile& File(std::size_t i) { return *files_[i].file; }

    // Writes what each file holds so far (its first lines) and puts every file in place.
    // Throws SetupError when that fails, with every earlier output unchanged.
    void Commit(BackgroundWriter* writer);

    // Marks a point where every file ends on a whole line (the end of a frame): remembers
    // the files' sizes with the counts, so that a failed write can be cut back to it. Points
    // closer than kMarkSpacing bytes to the last mark are passed over unless `always`: a
    // failed write then loses at most that much more than it must, and a run does not pay
    // for a mark per frame. Returns the bytes that wait in memory for the disk.
    std::size_t Mark(const OutputCounts& counts, bool always = false) {
        // Between checkpoints only the buffers grow: their sizes tell whether a mark is due.
        std::size_t buffered = 0;
        for (const Output& o : files_) buffered += o.file->BufferedSize();
        if (always || submitted_ + buffered - markedTotal_ >= kMarkSpacing) Remember(counts);
        return buffered;
    }
    // Marks not yet known to be on the disk; a caller checkpoints before they pile up.
    std::size_t PendingMarks() const { return MarkCount() - head_; }
    // Marks such a point and hands the files' contents to the disk.
    void Checkpoint(const OutputCounts& counts);
    // A write has failed since the last look (cheap; may be called after every frame).
    bool Failed() const;
    // Writes the rest, closes every file and, when a write failed, first cuts every file back
    // to the last checkpoint written in full. Returns the counts of what the files hold;
    // problems ("<path>: <reason>") are appended.
    OutputCounts Finish(const OutputCounts& counts, std::vector<std::string>& problems);

  private:
    struct Output {
        std::string path;
        std::unique_ptr<OutputFile> file;
        int fd = -1;
        std::string tempPath;  // the new file beside the output, until it is put in place
        bool exists = false;   // an earlier output is there (or, in place, is the file)
        bool inPlace = false;  // the earlier file itself is written
    };
    static constexpr std::size_t kMaxFiles = 12;
    static constexpr std::size_t kCounts = 3;  // beacon frames, telemetry lines, dump bytes
    std::size_t Stride() const { return files_.size() + kCounts; }
    std::size_t MarkCount() const { return marks_.size() / Stride(); }
    const std::uint64_t* MarkAt(std::size_t k) const { return marks_.data() + k * Stride(); }
    bool WrittenInFull(std::size_t k) const;
    void Remember(const OutputCounts& counts);
    void CountSubmitted();

    void Prepare(Output& o, const struct stat* protectedFile);
    void Abandon();

    std::vector<Output> files_;
    // Marks oldest first, each the files' sizes and then the counts. Mark head_ has reached
    // the disk in full; those before it are done with (dropped now and then, not at every
    // checkpoint, which would move all the others).
    std::vector<std::uint64_t> marks_;
    std::size_t head_ = 0;
    std::uint64_t markedTotal_ = 0;  // the files' bytes together at the newest mark
    std::uint64_t submitted_ = 0;    // the files' bytes handed to the disk, as of the last flush
    bool committed_ = false;
};

}  // namespace novarik

namespace novarik {

// Writes a whole file (an exported picture, say) under the rules of a run's outputs: it is
// put in place only once written in full; with ownerOnly, readable by its owner alone. Returns
// "" or "<path>: <reason>".
std::string WriteWholeFile(const std::string& path, std::string_view bytes, bool ownerOnly = false);

// For each log of one invocation, why it may not run beside the others, or empty: one of its
// outputs is another log of the invocation, or it shares an output with a log before it.
// outputs[i] are the output paths of logs[i].
std::vector<std::string> InvocationConflicts(const std::vector<std::string>& logs,
                                             const std::vector<std::vector<std::string>>& outputs);

}  // namespace novarik
