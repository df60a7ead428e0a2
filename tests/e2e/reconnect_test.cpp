// A sensor on a line that goes away and comes back, end to end: the window reports
// the lost port once, waits for the device without a click and without busy work,
// and when the sensor is back on the same path it reads live values again, a
// recording going on in the same file. Settings commands pressed while a read is
// outstanding still reach the sensor and are confirmed.
#include "common/Csv.h"
#include "common/Session.h"

#include "common/OpenBoxRecorder.h"

#include "record/DataLog.h"
#include "record/KinetraDlgRecord.h"
#include "serial/Acquisition.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <optional>

#include <time.h>

using namespace e2e;

namespace {

const QByteArray kRead68 = hexBytes("68 04 00 04 08");
constexpr int kWaitingMs = 4000; // how long the test leaves the window waiting
constexpr double kMaxWaitingCpuShare = 0.005;

// CPU time of this process (every thread), in seconds.
double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs the window's event loop for ms, doing nothing else.
void runEventLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Row {
    QStringList acc;
    qint64 ms = 0; // milliseconds of the day, from the time column
};

// The data rows of every file of the folder, oldest file first.
std::vector<Row> readRows(const QString& folder, int* headers) {
    const CsvFolder files = readCsvFolder(folder);
    *headers = files.headers;
    std::vector<Row> rows;
    for (const QList<QByteArray>& fields : files.rows)
        rows.push_back({accOf(fields), msOfDay(fields)});
    return rows;
}

// True when rows[from, to) are sent[at, at + (to - from)), frame after frame.
bool rowsAreFrames(const std::vector<Row>& rows, std::size_t from, std::size_t to,
                   const std::vector<QStringList>& sent, std::size_t at) {
    if (at + (to - from) > sent.size()) return false;
    for (std::size_t i = from; i < to; ++i)
        if (rows[i].acc != sent[at + i - from]) return false;
    return true;
}

} // namespace

class ReconnectTest : public QObject {
    Q_OBJECT

    void whileBoxOpen(Session& s, const Config& c, QMessageBox& box, std::unique_ptr<Sim>& back);

private slots:
    // The simulator hangs up after some answers and is started again on the same link
    // path: one box, "Waiting for device..." meanwhile with no requests and almost no
    // CPU, then live values within 2 s of the link's return, no click. The recording
    // stays on: the rows of both stretches are all there, in order, with the outage
    // as a gap in the time column.
    void deviceBackOnTheSamePathResumesWithoutAClick() {
        Session s;
        Config c;
        c.port = s.path("tx610");
        const QStringList signal{"--noise-level", "0.05"};
        auto sim = s.startSim("tx610", simOptions(c) << signal << "--seed"
                                                     << "7"
                                                     << "--hangup-after"
                                                     << "25");
        QVERIFY(sim->ready());
        s.writeConfig(c);
        QDir().mkpath(s.path("data"));
        s.openWindow();
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(kRead68) >= 3, 5000);
        s.click(IDC_START_STOP);
        QCOMPARE(s.text(IDC_START_STOP), QString("Stop"));

        QTRY_VERIFY_WITH_TIMEOUT(sim->finished(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(s.text(IDC_MODE_LABEL), QString("Waiting for device..."), 3000);
        QCOMPARE(s.boxes().size(), 1);
        QVERIFY2(s.boxes().front().contains("ERROR_BAD_COMMAND"), qPrintable(s.boxes().front()));
        const std::vector<QStringList> firstSent = sentAccelerations(*sim);
        QVERIFY(!firstSent.empty());

        // Waiting: no request is written, the process is all but idle.
        // Requests handed to the engine: written, or dropped because the port had failed.
        // (The trace box keeps only its last lines, so its Tx lines are no count.)
        const auto requestsTraced = [&] {
            const kinetra::SerialStats st = s.dlg().SerialPort().Stats();
            return st.framesWritten + st.framesDiscarded;
        };
        const std::uint64_t traced = requestsTraced();
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer waited;
        waited.start();
        runEventLoop(kWaitingMs);
        const double share =
            (processCpuSeconds() - cpuBefore) / (static_cast<double>(waited.elapsed()) / 1000.0);
        qInfo("CPU while waiting for the device: %.3f %% of a core", share * 100.0);
        QVERIFY2(share < kMaxWaitingCpuShare, qPrintable(QString::number(share * 100.0) + " %"));
        QCOMPARE(requestsTraced(), traced);
        QCOMPARE(s.text(IDC_OPEN), QString("Close"));
        QCOMPARE(s.text(IDC_START_STOP), QString("Stop"));

        // The sensor is back on the same path (its log starts afresh).
        auto back = s.startSim("tx610", simOptions(c) << signal << "--seed"
                                                      << "8");
        QVERIFY(back->ready());
        QElapsedTimer sinceReturn;
        sinceReturn.start();
        const auto showsFrameOfNewSensor = [&] {
            const std::vector<QStringList> sent = sentAccelerations(*back);
            return std::find(sent.begin(), sent.end(), s.row(0)) != sent.end();
        };
        QTRY_VERIFY_WITH_TIMEOUT(showsFrameOfNewSensor(), 2000);
        qInfo("live values %lld ms after the link came back", static_cast<long long>(sinceReturn.elapsed()));
        QCOMPARE(s.text(IDC_MODE_LABEL), QString("Answer-output:"));
        QTRY_VERIFY_WITH_TIMEOUT(back->sent().size() >= 10, 5000);
        // Stopped on a quiet line: every answer sent so far is in.
        QTRY_VERIFY_WITH_TIMEOUT(s.lineQuiet(), 1000);
        s.click(IDC_START_STOP);
        const std::shared_ptr<kinetra::CWindowDataLog> log = s.dlg().m_dataLog;
        QTRY_VERIFY_WITH_TIMEOUT(!log->log.writerRunning(), 10000);
        const std::vector<QStringList> secondSent = sentAccelerations(*back);
        QCOMPARE(s.boxes().size(), 1);

        int headers = 0;
        const std::vector<Row> rows = readRows(s.path("data"), &headers);
        QCOMPARE(headers, 1); // one file, one header
        QVERIFY(rows.size() >= 2);
        // The outage is the largest step of the time column.
        std::size_t split = 1;
        for (std::size_t i = 1; i < rows.size(); ++i)
            if (rows[i].ms - rows[i - 1].ms > rows[split].ms - rows[split - 1].ms) split = i;
        qInfo("%zu rows before the outage, %zu after; the time column skips %lld ms", split,
              rows.size() - split, static_cast<long long>(rows[split].ms - rows[split - 1].ms));
        QVERIFY(rows[split].ms - rows[split - 1].ms >= kWaitingMs);
        // Before: the first sensor's frames, one after another, up to its last (a
        // frame still on the line when the terminal closed may be lost with it).
        // After: the returned sensor's frames from its first, one after another.
        QVERIFY(split <= firstSent.size());
        const std::size_t lastAt = firstSent.size() - split;
        QVERIFY2(rowsAreFrames(rows, 0, split, firstSent, lastAt) ||
                     (lastAt > 0 && rowsAreFrames(rows, 0, split, firstSent, lastAt - 1)),
                 "the rows before the outage are the first sensor's last frames, in order");
        QVERIFY2(rowsAreFrames(rows, split, rows.size(), secondSent, 0),
                 "the rows after the outage are the returned sensor's frames from its first, in order");
        QVERIFY(rows.size() - split >= 10);
    }

    // The same with a real modal box (offscreen) and nobody to press OK: the window
    // waits for the device at once, the box stays open while the sensor comes back
    // on the same path and is read again, and pressing OK afterwards changes nothing.
    void deviceBackWhileTheRealBoxIsStillOpen() {
        Session s;
        Config c;
        c.port = s.path("tx610");
        auto sim = s.startSim("tx610", simOptions(c) << "--hangup-after"
                                                     << "10");
        QVERIFY(sim->ready());
        s.writeConfig(c);
        kinetra::fixture::RealBoxRecorder realBoxes;
        s.openWindow();
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(kRead68) >= 3, 5000);

        // Everything below runs inside the box's own event loop, from a timer that
        // finds the box; the box is closed however the checks end.
        std::unique_ptr<Sim> back;
        bool ranWithBoxOpen = false;
        QTimer finder;
        finder.setInterval(10);
        QObject::connect(&finder, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            finder.stop();
            ranWithBoxOpen = true;
            whileBoxOpen(s, c, *box, back);
            if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
        });
        finder.start();
        QTRY_VERIFY_WITH_TIMEOUT(ranWithBoxOpen && QApplication::activeModalWidget() == nullptr, 30000);
        QVERIFY(back);

        // OK pressed: nothing changes, the sensor is still read and polled.
        QCOMPARE(s.text(IDC_MODE_LABEL), QString("Answer-output:"));
        const int answered = static_cast<int>(back->sent().size());
        QTRY_VERIFY_WITH_TIMEOUT(static_cast<int>(back->sent().size()) >= answered + 3, 3000);
        QCOMPARE(realBoxes.calls().size(), std::size_t(1));
        QVERIFY(s.boxes().isEmpty());
    }

    // A settings command pressed while a read waits for its answer is written as soon
    // as the answer is in, and confirmed: the gate no longer swallows it.
    void commandPressedWhileAReadIsOutstanding_data() {
        QTest::addColumn<int>("list"); // picked before the button, 0 none
        QTest::addColumn<int>("entry");
        QTest::addColumn<int>("button");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("fastest"); // polling at the fastest period first

        QTest::newRow("save") << 0 << 0 << IDC_SAVE << hexBytes("68 04 00 53 57") << false;
        QTest::newRow("save, fastest polling") << 0 << 0 << IDC_SAVE << hexBytes("68 04 00 53 57") << true;
        QTest::newRow("output frequency 0")
            << IDC_DEV_RATE << 0 << IDC_SET_RATE << hexBytes("68 05 00 0c 00 11") << false;
    }
    void commandPressedWhileAReadIsOutstanding() {
        QFETCH(int, list);
        QFETCH(int, entry);
        QFETCH(int, button);
        QFETCH(QByteArray, command);
        QFETCH(bool, fastest);
        Session s;
        Config c;
        QVERIFY(s.start(c));
        Sim* const sim = &s.sim();
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(kRead68) >= 3, 5000);
        if (fastest) {
            s.choose(IDC_DEV_RATE, 10); // 400 Hz: a request every 2 ms
            s.click(IDC_SET_RATE);
            QCOMPARE(int(s.dlg().Protocol().pollPeriodMs.load()), 2);
        }
        if (list) s.choose(list, entry);

        // A read goes out, and before its answer can come in the button is pressed.
        QTRY_VERIFY_WITH_TIMEOUT(s.lineQuiet(), 1000);
        const double pressed = monotonicNow();
        s.dlg().Acq().SendReadRequest();
        QVERIFY(!s.lineQuiet());
        s.click(button);

        QTRY_VERIFY_WITH_TIMEOUT(!s.boxes().isEmpty(), 3000);
        QVERIFY2(s.boxes() == QStringList{"Operation successful !"}, qPrintable(s.boxes().join(" | ")));
        QCOMPARE(sim->countReceived(command, pressed), 1);
        // It went out after the outstanding read, not in its place.
        const std::vector<LogEvent> reads = sim->receivedSince(pressed, kRead68);
        QVERIFY(!reads.empty());
        QVERIFY(reads.front().seconds < sim->receivedSince(pressed, command).front().seconds);
    }
};

// The checks made while the real box is open (inside its event loop).
void ReconnectTest::whileBoxOpen(Session& s, const Config& c, QMessageBox& box, std::unique_ptr<Sim>& back) {
    QVERIFY2(box.text().contains("ERROR_BAD_COMMAND"), qPrintable(box.text()));
    // Waiting began before the box was shown: no request goes out while it is open.
    QCOMPARE(s.text(IDC_MODE_LABEL), QString("Waiting for device..."));
    const auto requestsTraced = [&] {
        const kinetra::SerialStats st = s.dlg().SerialPort().Stats();
        return st.framesWritten + st.framesDiscarded;
    };
    const std::uint64_t traced = requestsTraced();
    runEventLoop(1000);
    QCOMPARE(requestsTraced(), traced);

    back = s.startSim("tx610", simOptions(c));
    QVERIFY(back->ready());
    const auto showsFrameOfNewSensor = [&] {
        const std::vector<QStringList> sent = sentAccelerations(*back);
        return std::find(sent.begin(), sent.end(), s.row(0)) != sent.end();
    };
    QTRY_VERIFY_WITH_TIMEOUT(showsFrameOfNewSensor(), 5000);
    QCOMPARE(s.text(IDC_MODE_LABEL), QString("Answer-output:"));
    QVERIFY(box.isVisible());
    QCOMPARE(QApplication::activeModalWidget(), &box);
}

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    ReconnectTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "reconnect_test.moc"
