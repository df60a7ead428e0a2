// A message-box recorder whose boxes stay open as a real modal box does. Each box
// is recorded, then runs an event loop of its own on the GUI thread - timers,
// posted messages and other threads' blocking calls are all served meanwhile - and
// its caller gets the answer only when the box is closed: after a given time, or
// when the test closes it. Code that waits on a box unseen shows up here, where the
// plain recorder (which answers at once) hides it.
//
// Needs a running QApplication; boxes shown before this recorder ends must have
// been closed (closeAll) by then.
#pragma once

#include "platform/MessageBox.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace kinetra::fixture {

class OpenBoxRecorder : public MessageBoxRecorder {
public:
    static constexpr int kUntilClosed = -1;

    // openMs: how long each box stays open (kUntilClosed: until closeAll).
    explicit OpenBoxRecorder(int openMs = kUntilClosed, int answer = IDOK)
        : MessageBoxRecorder(answer), m_openMs(openMs), m_answer(answer) {}
    ~OpenBoxRecorder() override { closeAll(); }

    int record(const MessageBoxCall& call) override {
        MessageBoxRecorder::record(call);
        QEventLoop loop;
        m_loops.push_back(&loop);
        if (m_openMs >= 0) QTimer::singleShot(m_openMs, &loop, &QEventLoop::quit);
        loop.exec();
        m_loops.erase(std::find(m_loops.begin(), m_loops.end(), &loop));
        ++m_closed;
        return m_answer;
    }

    // Boxes open now, and boxes that were open and have been answered.
    int openBoxes() const { return static_cast<int>(m_loops.size()); }
    int closedBoxes() const { return m_closed; }

    // Presses OK on every open box. Called on the GUI thread (from a test's wait,
    // which runs inside the boxes' loops); each box's caller goes on once the loops
    // above it have ended.
    void closeAll() {
        for (QEventLoop* loop : m_loops)
            loop->quit();
    }

private:
    int m_openMs;
    int m_answer;
    int m_closed = 0;
    std::vector<QEventLoop*> m_loops; // innermost last
};

// A recorder that shows every box for real (a modal QMessageBox, offscreen in the
// tests) after recording it, for a test that must see a path with a true box open
// while another recorder (a harness's) is alive. The test finds the box with
// QApplication::activeModalWidget() from a timer and closes it itself.
class RealBoxRecorder : public MessageBoxRecorder {
public:
    int record(const MessageBoxCall& call) override {
        MessageBoxRecorder::record(call);
        return ShowMessageBox(call);
    }
};

} // namespace kinetra::fixture
