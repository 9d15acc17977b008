// SPDX-License-Identifier: GPL-3.0-or-later
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cli/commands.hpp"
#include "formatting/shown_text.hpp"

namespace novarik::cli {

sigset_t TakeStopSignals() {
    // Stop signals are taken between frames, so that a stopped run leaves whole files.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A closed terminal or ssh session ends a run as a stop does, with whole files.
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader that goes away is an error of that write (EPIPE), not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

// Lines carry texts from outside (servers' answers, call signs, log names, frames' characters):
// whatever control characters they hold are shown as escapes, never sent to the terminal.
void Console::Out(const std::string& text) {
    const std::string line = ShownText(text, true);
    std::lock_guard lock(mutex_);
    if (neverBlock_) {
        if (out_.closed) return;
        // Lines left out while nobody read are counted in the next line that goes through.
        if (out_.leftOut > 0 &&
            WriteNow(out_, "status: " + std::to_string(out_.leftOut) +
                               " lines left out while standard output was not read\n"))
            out_.leftOut = 0;
        if (out_.leftOut == 0)
            WriteNow(out_, line + "\n");
        else
            ++out_.leftOut;
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (std::fflush(stdout) != 0 && stdoutError_ == 0) stdoutError_ = errno;
}

void Console::Err(const std::string& text) {
    const std::string line = ShownText(text, true);
    std::lock_guard lock(mutex_);
    if (neverBlock_) {
        WriteNow(err_, "novarik-cli: " + line + "\n");
        return;
    }
    std::fprintf(stderr, "novarik-cli: %s\n", line.c_str());
    std::fflush(stderr);
}

void Console::NeverBlock() {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
    std::fflush(stderr);
    neverBlock_ = true;
}

void Console::NoteStdoutError(int error) {
    std::lock_guard lock(mutex_);
    if (stdoutError_ == 0) stdoutError_ = error != 0 ? error : EIO;
}

bool Console::WriteNow(Stream& stream, const std::string& text) {
    if (stream.closed) return false;
    pollfd p{stream.fd, POLLOUT, 0};
    // A pipe or terminal that signals room takes a short line whole.
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        ++stream.leftOut;
        if (!stream.told && &stream == &out_) {
            stream.told = true;
            WriteNow(err_,
                     "novarik-cli: standard output is not being read; status and beacon "
                     "lines are left out until it is (decoding goes on)\n");
        }
        return false;
    }
    const WriteOutcome w = WriteWhole(stream.fd, text.data(), text.size());
    if (!w.ok) {
        stream.closed = true;
        if (&stream == &out_) {
            if (stdoutError_ == 0) stdoutError_ = w.error != 0 ? w.error : EIO;
            WriteNow(err_, std::string("novarik-cli: standard output: ") +
                               std::strerror(stdoutError_) +
                               "; nothing more is printed there (decoding goes on)\n");
        }
        return false;
    }
    return true;
}

int Console::WaitForStop(int ms) {
    {
        std::lock_guard lock(mutex_);
        if (stopSignal_ != 0) return stopSignal_;
    }
    const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    const int sig = sigtimedwait(&stopSignals_, nullptr, &wait);
    std::lock_guard lock(mutex_);
    if (sig > 0 && stopSignal_ == 0) stopSignal_ = sig;
    return stopSignal_;
}

int Console::PollStop() {
    return WaitForStop(0);
}

int Console::Finish(int status) {
    // A signal that came while the last log ran, however short, still counts.
    PollStop();
    std::lock_guard lock(mutex_);
    if (!neverBlock_ && std::fflush(stdout) != 0 && stdoutError_ == 0) stdoutError_ = errno;
    if (stdoutError_ == 0 && !neverBlock_ && std::ferror(stdout)) stdoutError_ = EIO;
    std::string last;
    // A reader that stopped reading (`| head`) wanted no more: the command ends quietly, as
    // grep does. A live session says it, since it goes on without its output.
    if (stdoutError_ == EPIPE && !neverBlock_) stdoutError_ = 0;
    if (stdoutError_ != 0) {
        last += "novarik-cli: write error on standard output: " +
                std::string(std::strerror(stdoutError_)) + "\n";
        if (status == kExitOk) status = kExitFailed;
    }
    if (stopSignal_ != 0) {
        last += "novarik-cli: stopped by signal " + std::to_string(stopSignal_) + "\n";
        status = 128 + stopSignal_;
    }
    if (neverBlock_) {
        WriteNow(err_, last);
        return status;
    }
    std::fputs(last.c_str(), stderr);
    if ((std::fflush(stderr) != 0 || std::ferror(stderr)) && status == kExitOk)
        status = kExitFailed;
    return status;
}

}  // namespace novarik::cli
