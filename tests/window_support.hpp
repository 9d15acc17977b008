// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QEventLoop>
#include <QTimer>

#include "ui/main_window.hpp"

namespace novarik::test {

// Runs go on beside the window: a test waits for one as a user would, in an event loop of its
// own, so that the window's timers fire as they would for a user. False when it takes a minute.
inline bool WaitForRun(const ui::MainWindow& window) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!window.RunInProgress()) loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    if (window.RunInProgress()) loop.exec();
    return !window.RunInProgress();
}

}  // namespace novarik::test
