// End-to-end harness: Kinetra's own main window, offscreen with Qt's real timers,
// talking to kinetra-sim over a pseudo-terminal.
//
// A Session is one program folder (its own bin/ and ../config), a message-box
// recorder so that no box ever waits for an operator, and the window. A Sim is one
// simulated sensor, linked to a path of the test's choice and logging what it
// receives and sends. Every wait is a condition with a deadline: the Qt Test
// QTRY_* macros, which keep the window's event loop running while they wait.
#pragma once

#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "app/MyListCtrl.h"
#include "common/SimProcess.h"
#include "common/TestWindow.h"
#include "gui/OffscreenScreen.h"
#include "gui/Sandbox.h"
#include "platform/MessageBox.h"
#include "protocol/RxParser.h"
#include "res/ControlIds.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace e2e {

// The controls by the names of their ids.
using kinetra::IDC_ADDR;
using kinetra::IDC_BAUD;
using kinetra::IDC_BROWSE;
using kinetra::IDC_CHART;
using kinetra::IDC_CHART_VIEW;
using kinetra::IDC_COM;
using kinetra::IDC_CONNECT;
using kinetra::IDC_DATA_FILE;
using kinetra::IDC_DEV_ADDR;
using kinetra::IDC_DEV_BAUD;
using kinetra::IDC_DEV_PARITY;
using kinetra::IDC_DEV_PARITY_LABEL;
using kinetra::IDC_DEV_RATE;
using kinetra::IDC_DRAW_LENGTH;
using kinetra::IDC_ERRORS;
using kinetra::IDC_LANG_CHINESE;
using kinetra::IDC_LANG_ENGLISH;
using kinetra::IDC_LINK;
using kinetra::IDC_MODE;
using kinetra::IDC_MODE_LABEL;
using kinetra::IDC_MODEL;
using kinetra::IDC_OPEN;
using kinetra::IDC_PARITY;
using kinetra::IDC_PROTOCOL;
using kinetra::IDC_RATE;
using kinetra::IDC_SAVE;
using kinetra::IDC_SET_ADDR;
using kinetra::IDC_SET_BAUD;
using kinetra::IDC_SET_PARITY;
using kinetra::IDC_SET_RATE;
using kinetra::IDC_START_STOP;
using kinetra::IDC_TOOLBAR_PLACE;
using kinetra::IDC_TRACE;
using kinetra::IDC_UNIT_G;
using kinetra::IDC_VALUES;

// Seconds of CLOCK_MONOTONIC, the clock of the simulator's log.
inline double monotonicNow() {
    return kinetra::test::monotonicSeconds();
}

// Bytes from "68 04 00 04 08" (any case, blanks optional).
inline QByteArray hexBytes(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// "68 04 00 04 08 " as the trace writes bytes: lower-case, a blank after each.
inline QString traceHex(const QByteArray& bytes) {
    QString out;
    for (const char b : bytes)
        out += QString::asprintf("%02x ", static_cast<unsigned char>(b));
    return out;
}

// One line of the simulator's log.
struct LogEvent {
    double seconds = 0;
    QByteArray tag; // RX: a request received; TX: a frame sent; DROP; JUNK
    QByteArray bytes;
};

// ---------------------------------------------------------------------------------
// kinetra-sim for the window's tests: the process, and its log as Qt bytes.

class Sim {
public:
    // link: the path the terminal is linked to; log: its --log file.
    Sim(const QString& link, const QString& log, const QStringList& options)
        : m_process(args(options), link.toStdString(), log.toStdString()), m_link(link) {}

    // True once the simulator has printed its terminal and the link is in place.
    bool ready() const { return m_process.ready(); }
    const QString& link() const { return m_link; }
    pid_t pid() const { return m_process.pid(); }

    // True when the simulator has ended (for example after --hangup-after).
    bool finished() { return m_process.finished(); }
    void stop() { m_process.stop(); }

    // The log's events, with the given tag only when one is given.
    std::vector<LogEvent> events(const QByteArray& tag = {}) const {
        std::vector<LogEvent> out;
        for (const kinetra::test::SimEvent& e : m_process.events(tag.toStdString()))
            out.push_back({e.seconds, QByteArray::fromStdString(e.tag),
                           QByteArray(reinterpret_cast<const char*>(e.bytes.data()),
                                      static_cast<qsizetype>(e.bytes.size()))});
        return out;
    }
    std::vector<LogEvent> received() const { return events("RX"); }
    std::vector<LogEvent> sent() const { return events("TX"); }

    // The requests received after the given monotonic time, equal to frame if given.
    std::vector<LogEvent> receivedSince(double since, const QByteArray& frame = {}) const {
        std::vector<LogEvent> out;
        for (LogEvent& e : received())
            if (e.seconds >= since && (frame.isEmpty() || e.bytes == frame)) out.push_back(std::move(e));
        return out;
    }
    int countReceived(const QByteArray& frame, double since = 0) const {
        return static_cast<int>(receivedSince(since, frame).size());
    }

private:
    static std::vector<std::string> args(const QStringList& options) {
        std::vector<std::string> out;
        for (const QString& o : options)
            out.push_back(o.toStdString());
        return out;
    }

    kinetra::test::SimProcess m_process;
    QString m_link;
};

// The median gap in milliseconds between consecutive events; 0 with fewer than two.
inline double medianGapMs(const std::vector<LogEvent>& events) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < events.size(); ++i)
        gaps.push_back((events[i].seconds - events[i - 1].seconds) * 1000.0);
    if (gaps.empty()) return 0;
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

// ---------------------------------------------------------------------------------
// What the configuration file holds before the window starts.

struct Config {
    QString model = "TX610A";
    int protocol = 0; // 0 Vexa_68, 1 Modbus03, 2 Modbus04
    QString address = "0";
    QString port;        // key "COM"
    int baudIndex = 6;   // 230400
    int parityIndex = 0; // N
};

// Connection and timing options of the simulator that go with a Config.
inline QStringList simOptions(const Config& c) {
    static const char* const bauds[] = {"2400", "4800", "9600", "19200", "38400", "115200", "230400"};
    static const char* const parities[] = {"none", "even", "odd"};
    QStringList o{"--protocol", c.protocol == 0 ? "68" : "modbus",
                  "--model",    c.model.right(1),
                  "--address",  c.address,
                  "--baud",     bauds[c.baudIndex],
                  "--parity",   parities[c.parityIndex]};
    return o;
}

// ---------------------------------------------------------------------------------

class Session {
public:
    Session() { kinetra::setStartupLanguage(1); }
    ~Session() { closeWindow(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A path inside the program folder's parent (beside bin/ and config/).
    QString path(const QString& name) const { return QDir::current().absoluteFilePath("../" + name); }

    // Starts a simulator linked to path(name) and logging to path(name + ".log").
    std::unique_ptr<Sim> startSim(const QString& name, const QStringList& options) const {
        return std::make_unique<Sim>(path(name), path(name + ".log"), options);
    }

    // The usual start of a test: a simulator linked to path(name) that matches c (its
    // protocol, model, address, baud rate and parity) plus the extra options, the
    // configuration pointing at it, and the window open (on the timers given, else
    // Qt's own). False when the simulator did not start.
    [[nodiscard]] bool start(Config& c, const QStringList& extra = {}, const QString& name = "tx610",
                             std::unique_ptr<kinetra::TimerService> timers = nullptr) {
        c.port = path(name);
        m_sim = startSim(name, simOptions(c) << extra);
        if (!m_sim->ready()) return false;
        writeConfig(c);
        openWindow(std::move(timers));
        return true;
    }
    // The simulator start() began.
    Sim& sim() const { return *m_sim; }

    // Waits until the sensor has received `polls` requests: the window found it and
    // polls it. False after the deadline.
    [[nodiscard]] bool waitForPolls(int polls = 3, int ms = 5000) const {
        return QTest::qWaitFor([&] { return static_cast<int>(m_sim->received().size()) >= polls; }, ms);
    }

    // Presses a button once no request waits for its answer and no frame is coming in
    // (see lineQuiet), and returns the monotonic time it was pressed at; a negative
    // time when the line did not go quiet within the deadline.
    [[nodiscard]] double clickOnQuietLine(int id, int ms = 1000) {
        if (!QTest::qWaitFor([&] { return lineQuiet(); }, ms)) return -1;
        const double pressed = monotonicNow();
        click(id);
        return pressed;
    }

    void writeConfig(const Config& c) const {
        QByteArray text = "[Config]\r\nLANGUAGE=EN\r\n";
        text += "MODEL=" + c.model.toLatin1() + "\r\n";
        text += "PROTOCOL=" + QByteArray::number(c.protocol) + "\r\n";
        text += "ADDR=" + c.address.toLatin1() + "\r\n";
        text += "COM=" + c.port.toLocal8Bit() + "\r\n";
        text += "BAUD=" + QByteArray::number(c.baudIndex) + "\r\n";
        text += "PARITY=" + QByteArray::number(c.parityIndex) + "\r\n";
        text += "PATH=" + path("data").toLocal8Bit() + "\r\n";
        m_sandbox.writeConfig(text);
    }
    // The value of key in the configuration file as it is now; empty when missing.
    QString configValue(const QString& key) const {
        for (const QByteArray& line : m_sandbox.readConfig().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0 && line.left(eq).trimmed().compare(key.toLatin1(), Qt::CaseInsensitive) == 0)
                return QString::fromLocal8Bit(line.mid(eq + 1).trimmed());
        }
        return {};
    }

    // The window lists its ports from a tree of the test's own (path("sys"),
    // path("dev")), empty unless addPort fills it, so that no test touches the
    // machine's own serial ports; the stored port joins that list when it exists.
    kinetra::PortRoots portRoots() const {
        QDir().mkpath(path("sys/class/tty"));
        QDir().mkpath(path("dev"));
        return {path("sys/class/tty").toStdString(), path("dev").toStdString()};
    }
    // Lists dev/name as a system serial port that is target.
    void addPort(const QString& name, const QString& target) const {
        portRoots();
        QDir().mkpath(path("sys/class/tty/" + name + "/device"));
        QFile::link(target, path("dev/" + name));
    }

    // Creates, initialises and shows the window (real Qt timers); its start-up
    // connection runs.
    // timers: the window's timers (default: Qt's own).
    CKinetraDlg& openWindow(std::unique_ptr<kinetra::TimerService> timers = nullptr) {
        kinetra::test::WindowSetup setup;
        setup.clock = kinetra::test::WindowSetup::Clock::Qt;
        setup.ports = portRoots();
        setup.waitExposed = false;
        if (timers) {
            auto shared = std::make_shared<std::unique_ptr<kinetra::TimerService>>(std::move(timers));
            setup.makeTimers = [shared] { return std::move(*shared); };
        }
        m_openedAt = monotonicNow();
        m_window = std::make_unique<kinetra::test::TestWindow>(setup);
        m_dlg = m_window->dlg.get();
        return *m_dlg;
    }
    // The monotonic time just before the window last began to open: before its
    // start-up connection opened the port.
    double windowOpenedAt() const { return m_openedAt; }
    void closeWindow() {
        if (!m_window) return;
        m_dlg->close();
        m_window.reset();
        m_dlg = nullptr;
    }
    CKinetraDlg& dlg() { return *m_dlg; }

    // --- the controls, by id ------------------------------------------------------

    QWidget* item(int id) const { return m_dlg->GetDlgItem(id); }
    QComboBox* combo(int id) const { return qobject_cast<QComboBox*>(item(id)); }
    QString text(int id) const {
        QWidget* w = item(id);
        if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
        if (auto* box = qobject_cast<QComboBox*>(w)) return box->currentText();
        if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) return edit->toPlainText();
        if (auto* line = qobject_cast<QLineEdit*>(w)) return line->text();
        return {};
    }
    int selected(int id) const { return combo(id)->currentIndex(); }

    // Presses a button; its handler has run when this returns.
    void click(int id) const { qobject_cast<QAbstractButton*>(item(id))->click(); }
    // Picks entry index of a list as the operator does, with the arrow keys: the box
    // reports a change made by the operator.
    void choose(int id, int index) const {
        QComboBox* box = combo(id);
        const bool up = index + 1 < box->count();
        {
            const QSignalBlocker quiet(box);
            box->setCurrentIndex(up ? index + 1 : index - 1);
        }
        QTest::keyClick(box, up ? Qt::Key_Up : Qt::Key_Down);
    }
    // Types text into an address box (IDC_DEV_ADDR, IDC_ADDR) in place of what it holds.
    void type(int id, const QString& text) const {
        QLineEdit* line = combo(id)->lineEdit();
        line->selectAll();
        QTest::keyClicks(line, text);
    }

    // No request waits for its answer and no frame is coming in. Checked and acted
    // on without the event loop running in between (click, choose), nothing can
    // change that: the transmit gate lets a button's frame through, and a change of
    // the Mode list abandons no frame half received.
    bool lineQuiet() {
        const kinetra::RxState state = m_dlg->Rx().state;
        return state == kinetra::RxState::RxIdle || state == kinetra::RxState::RxTimedOut;
    }

    // The value cell of row (0..4) and axis (0 X, 1 Y, 2 Z) of the value table.
    QString cell(int row, int axis) const { return tableText(row, axis + 1); }
    // The heading of row (0..4) of the value table.
    QString heading(int row) const { return tableText(row, 0); }
    QString tableText(int row, int column) const {
        auto* list = qobject_cast<CMyListCtrl*>(item(IDC_VALUES));
        const QTableWidgetItem* it = list ? list->item(row, column) : nullptr;
        return it ? it->text() : QString();
    }
    QStringList row(int r) const { return {cell(r, 0), cell(r, 1), cell(r, 2)}; }

    // The lines of the trace box that start with prefix ("Tx: ", "Rx: ").
    QStringList traceLines(const QString& prefix) const {
        QStringList out;
        for (const QString& line :
             text(IDC_TRACE).split(QRegularExpression("[\r\n\u2029]+"), Qt::SkipEmptyParts))
            if (line.startsWith(prefix)) out << line;
        return out;
    }

    // Texts of the boxes shown so far.
    QStringList boxes() const {
        QStringList out;
        for (const kinetra::MessageBoxCall& call : m_boxes.calls())
            out << call.text;
        return out;
    }
    std::vector<kinetra::MessageBoxCall> boxCalls() const { return m_boxes.calls(); }

private:
    Sandbox m_sandbox;
    kinetra::MessageBoxRecorder m_boxes;
    std::unique_ptr<Sim> m_sim;
    std::unique_ptr<kinetra::test::TestWindow> m_window;
    CKinetraDlg* m_dlg = nullptr;
    double m_openedAt = 0;
};

// ---------------------------------------------------------------------------------
// The values a data frame of the simulator carries, decoded here from the frame
// layouts on their own, as the value table should show them (unit g).

struct FrameValues {
    QStringList acc;  // "%.6f"
    QStringList vel;  // "%.6f", velocity models
    QStringList disp; // "%.6f", velocity models
    QStringList fre;  // "%.3f", the device's own frequencies (velocity models)
};

namespace detail {
inline std::int32_t int32At(const QByteArray& d, int at) {
    return static_cast<std::int32_t>((std::uint32_t(std::uint8_t(d[at])) << 24) |
                                     (std::uint32_t(std::uint8_t(d[at + 1])) << 16) |
                                     (std::uint32_t(std::uint8_t(d[at + 2])) << 8) | std::uint8_t(d[at + 3]));
}
inline std::int16_t int16At(const QByteArray& d, int at) {
    return static_cast<std::int16_t>((std::uint16_t(std::uint8_t(d[at])) << 8) | std::uint8_t(d[at + 1]));
}
// Signed BCD: sign nibble, tens; units, tenths; hundredths, thousandths.
inline double bcdAt(const QByteArray& d, int at) {
    const auto b0 = std::uint8_t(d[at]), b1 = std::uint8_t(d[at + 1]), b2 = std::uint8_t(d[at + 2]);
    const int thousandths =
        (b0 & 15) * 10000 + (b1 >> 4) * 1000 + (b1 & 15) * 100 + (b2 >> 4) * 10 + (b2 & 15);
    return ((b0 >> 4) != 0 ? -thousandths : thousandths) / 1000.0;
}
// Little-endian 24 bits, 90000 counts of 1 mg each below zero.
inline double biasedAt(const QByteArray& d, int at) {
    const int raw = std::uint8_t(d[at]) | (std::uint8_t(d[at + 1]) << 8) | (std::uint8_t(d[at + 2]) << 16);
    return (raw - 90000) / 1000.0;
}
inline QString f6(double v) {
    return QString::asprintf("%.6f", v);
}
inline QString f3(double v) {
    return QString::asprintf("%.3f", v);
}

// Accelerations at 0, 4, 8 (scale), then frequencies, velocities, displacements.
inline FrameValues full(const QByteArray& d, double accScale, int freAt, int velAt, int dispAt,
                        double dispScale) {
    FrameValues v;
    for (int axis = 0; axis < 3; ++axis) {
        v.acc << f6(int32At(d, 4 * axis) * accScale);
        v.fre << f3(static_cast<double>(static_cast<float>(int16At(d, freAt + 2 * axis)) * 0.1f));
        v.vel << f6(int32At(d, velAt + 4 * axis) * 1e-6);
        v.disp << f6(int32At(d, dispAt + 4 * axis) * dispScale);
    }
    return v;
}
} // namespace detail

// frame: one TX event of the simulator; protocol 0 (68), 1 or 2 (Modbus); model 'A'..'D'.
inline std::optional<FrameValues> decodeDataFrame(const QByteArray& frame, int protocol, char model) {
    using namespace detail;
    FrameValues v;
    if (protocol == 0) {
        if (frame.size() < 2 || std::uint8_t(frame[0]) != 0x68) return std::nullopt;
        const QByteArray d = frame.mid(4);
        switch (std::uint8_t(frame[1])) {
        case 13: // accelerations in BCD
            for (int axis = 0; axis < 3; ++axis)
                v.acc << f6(bcdAt(d, 3 * axis));
            return v;
        case 48: // the block form: acc, output rate, fre, vel, disp
            return full(d, 1e-6, 14, 20, 32, 1e-6);
        default:
            return std::nullopt;
        }
    }
    if (frame.size() < 5 || (frame[1] != 3 && frame[1] != 4)) return std::nullopt;
    const int n = std::uint8_t(frame[2]);
    const QByteArray d = frame.mid(3, n);
    if (model == 'A' || model == 'B') {
        const int step = frame[1] == 3 ? 3 : 4;
        for (int axis = 0; axis < 3; ++axis)
            v.acc << f6(biasedAt(d, step * axis));
        return v;
    }
    if (n != 44) return std::nullopt;                         // the default form of the simulator
    if (model == 'C') return full(d, 1e-3, 12, 18, 30, 1e-7); // milli-g, 0.1 um
    return full(d, 1e-6, 14, 20, 32, 1e-6);                   // the block form
}

// The accelerations of every data frame the simulator sent, in order (protocol and
// model as decodeDataFrame takes them).
inline std::vector<QStringList> sentAccelerations(const Sim& sim, int protocol = 0, char model = 'A') {
    std::vector<QStringList> out;
    for (const LogEvent& e : sim.sent())
        if (std::optional<FrameValues> v = decodeDataFrame(e.bytes, protocol, model)) out.push_back(v->acc);
    return out;
}

} // namespace e2e
