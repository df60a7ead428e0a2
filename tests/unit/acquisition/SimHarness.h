// Acquisition with the real serial engine and receive parser against kinetra-sim on a
// pseudo-terminal. SimWindow plays the main window: the engine's monitor thread hands
// it each block and waits, as it waits for the window, until the test's thread has
// parsed it (serve); timers run on a clock the test steps. Every wait has a deadline.
#pragma once

#include "AcquisitionFakes.h"
#include "common/SimProcess.h"
#include "protocol/RxParser.h"
#include "serial/Acquisition.h"
#include "serial/SerialPort.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kinetra::test {

using namespace std::chrono_literals;

class SimWindow : public SerialOwner, public RxOwner {
public:
    TempDir dir;
    ProtocolState protocol;
    RxContext rx;
    RxCounters counters;
    MeasurementState measurement;
    SpectrumState spectrum;
    SerialTrace trace;
    FakeView view;
    ManualTimers timers;
    FakePoll poll{protocol};
    CIniFile ini{dir.path() + "/Config.ini"};
    CSerialPort port;
    CSerialEngine engine{port, *this};
    RxParser parser{rx, counters, measurement, protocol, trace, *this};
    Acquisition acq{AcquisitionShared{protocol, rx, counters, measurement, spectrum, trace},
                    engine,
                    view,
                    timers,
                    poll,
                    ini,
                    Language::English};

    SimWindow() {
        timers.onTimer = [this](int id) { acq.OnTimer(id); };
    }
    ~SimWindow() override { port.ShutdownPort(); }

    // --- the window's side of the engine (monitor thread) --------------------------

    void deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo&) override {
        Pending block{std::vector<std::uint8_t>(data, data + n)};
        std::unique_lock lock(m_mutex);
        m_queue.push_back(&block);
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return block.done; });
    }
    void showMessage(const std::string& text, const std::string&) override {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(text);
    }
    void runPendingCalls() override { serve(); }

    // --- what the parser asks of the window -------------------------------------------

    void stopAnswerTimer() override { timers.killTimer(kTimerAnswer); }
    void postSettingReply() override { ++settingReplies; }
    int settingReplies = 0;

    // --- the test's thread --------------------------------------------------------------

    // Parses every block the monitor thread is waiting with.
    void serve() {
        std::unique_lock lock(m_mutex);
        while (!m_queue.empty()) {
            Pending* block = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            if (protocol.protocol.load() == DeviceProtocol::Vexa68)
                parser.Parse68(block->bytes.data(), block->bytes.size());
            else
                parser.ParseModbus(block->bytes.data(), block->bytes.size());
            lock.lock();
            block->done = true;
            m_cv.notify_all();
        }
    }

    // Serves blocks until pred holds; false when it did not within the deadline.
    bool serveUntil(const std::function<bool()>& pred, std::chrono::milliseconds within = 10s) {
        const auto end = std::chrono::steady_clock::now() + within;
        for (;;) {
            serve();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::unique_lock lock(m_mutex);
            m_cv.wait_for(lock, 20ms, [&] { return !m_queue.empty(); });
        }
    }

    std::vector<std::string> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    struct Pending {
        std::vector<std::uint8_t> bytes;
        bool done = false;
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Pending*> m_queue;
    std::vector<std::string> m_messages;
};

// The frames of log events as hex text ("68 04 00 04 08").
inline std::vector<std::string> HexLines(const std::vector<SimEvent>& events) {
    std::vector<std::string> out;
    for (const SimEvent& e : events)
        out.push_back(hexOf(e.bytes));
    return out;
}

inline std::string Hex(const RequestFrame& frame) {
    const auto bytes = frame.view();
    return hexOf(SimBytes(bytes.begin(), bytes.end()));
}

} // namespace kinetra::test
