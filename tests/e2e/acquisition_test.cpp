// Acquisition end to end: the window opens the stored port, probes the sensor, tells
// a polled sensor from a streaming one, polls it and shows what it sent; the poll
// period follows Connect and the output frequency.
#include "common/Session.h"

#include "common/HeldWindowThread.h"
#include "serial/Acquisition.h"

#include <QApplication>

using namespace e2e;

namespace {

const QByteArray kRead68A = hexBytes("68 04 00 04 08");

// The values of the last data frame the simulator sent.
FrameValues lastFrameValues(const Sim& sim, int protocol, char model) {
    const std::vector<LogEvent> sent = sim.sent();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
        if (std::optional<FrameValues> v = decodeDataFrame(it->bytes, protocol, model)) return *v;
    return {};
}

} // namespace

class AcquisitionTest : public QObject {
    Q_OBJECT

private slots:
    void answerModeSensor_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("68 TX610A") << 0 << "A"
                                   << "0" << hexBytes("68 04 00 04 08");
        QTest::newRow("68 TX610B") << 0 << "B"
                                   << "3" << hexBytes("68 04 03 04 0b");
        QTest::newRow("68 TX610C") << 0 << "C"
                                   << "0" << hexBytes("68 04 00 18 1c");
        QTest::newRow("68 TX610D") << 0 << "D"
                                   << "12" << hexBytes("68 04 0c 18 28");
        QTest::newRow("Modbus03 TX610A") << 1 << "A"
                                         << "7" << hexBytes("07 03 00 02 00 04 e5 af");
        QTest::newRow("Modbus03 TX610B") << 1 << "B"
                                         << "1" << hexBytes("01 03 00 02 00 04 e5 c9");
        QTest::newRow("Modbus03 TX610C") << 1 << "C"
                                         << "1" << hexBytes("01 03 00 00 00 18 45 c0");
        QTest::newRow("Modbus03 TX610D") << 1 << "D"
                                         << "1" << hexBytes("01 03 00 00 00 18 45 c0");
        QTest::newRow("Modbus04 TX610A") << 2 << "A"
                                         << "1" << hexBytes("01 04 00 02 00 04 50 09");
        QTest::newRow("Modbus04 TX610B") << 2 << "B"
                                         << "1" << hexBytes("01 04 00 02 00 04 50 09");
        QTest::newRow("Modbus04 TX610C") << 2 << "C"
                                         << "2" << hexBytes("02 04 00 00 00 18 f0 33");
        QTest::newRow("Modbus04 TX610D") << 2 << "D"
                                         << "1" << hexBytes("01 04 00 00 00 18 f0 00");
    }
    // A polled sensor: the probe, answer mode, a read request every 200 ms, the
    // trace, the values it sent in the table, and the port settings stored.
    void answerModeSensor() {
        QFETCH(int, protocol);
        QFETCH(QString, model);
        QFETCH(QString, address);
        QFETCH(QByteArray, request);
        Session s;
        Config c;
        c.protocol = protocol;
        c.model = "TX610" + model;
        c.address = address;
        QVERIFY(s.start(c));
        Sim* const sim = &s.sim();
        const double opened = s.windowOpenedAt();
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(request) >= 8, 10000);
        QCOMPARE(s.text(IDC_OPEN), QString("Close"));
        QCOMPARE(s.selected(IDC_MODE), 0);
        QCOMPARE(s.text(IDC_MODE_LABEL), QString("Answer-output:"));
        const std::vector<LogEvent> requests = sim->received();
        for (const LogEvent& e : requests)
            QCOMPARE(e.bytes.toHex(' '), request.toHex(' '));
        // The probe goes out 300 ms after the port opened, the polls every 200 ms.
        QVERIFY2(requests.front().seconds - opened >= 0.25, "probe earlier than 300 ms after opening");
        const double gap = medianGapMs(requests);
        QVERIFY2(gap >= 150 && gap <= 300, qPrintable(QString("median request gap %1 ms").arg(gap)));

        // The trace: every request and every answer, as they went over the line; the
        // box keeps the lines it shows, the newest.
        QTRY_VERIFY_WITH_TIMEOUT(s.traceLines("Rx: ").size() >= 3, 3000);
        for (const QString& line : s.traceLines("Tx: "))
            QCOMPARE(line, "Tx: " + traceHex(request));
        const QStringList rx = s.traceLines("Rx: ");
        const std::vector<LogEvent> answers = sim->sent();
        QVERIFY(answers.size() >= static_cast<std::size_t>(rx.size()));
        std::size_t first = 0;
        while (first < answers.size() && "Rx: " + traceHex(answers[first].bytes) != rx.front())
            ++first;
        QVERIFY2(first + static_cast<std::size_t>(rx.size()) <= answers.size(), qPrintable(rx.join('|')));
        for (int i = 0; i < rx.size(); ++i)
            QCOMPARE(rx[i], "Rx: " + traceHex(answers[first + static_cast<std::size_t>(i)].bytes));

        // Polling paused (the Mode list tells the host the sensor streams): once the
        // line is quiet, the table shows the last frame the sensor sent.
        QTRY_VERIFY_WITH_TIMEOUT(s.lineQuiet(), 1000);
        s.choose(IDC_MODE, 1);
        const char m = model.at(0).toLatin1();
        QTRY_COMPARE_WITH_TIMEOUT(s.row(0), lastFrameValues(*sim, protocol, m).acc, 3000);
        if (m == 'C' || m == 'D') {
            const FrameValues last = lastFrameValues(*sim, protocol, m);
            QCOMPARE(s.row(1), last.vel);
            QCOMPARE(s.row(2), last.disp);
            QCOMPARE(s.row(4), last.fre);
        }

        // The port settings are stored when the sensor answers the probe: closed,
        // the keys cleared, opened again.
        s.click(IDC_OPEN);
        QCOMPARE(s.text(IDC_OPEN), QString("Open"));
        Config cleared = c;
        cleared.port.clear();
        cleared.baudIndex = 0;
        cleared.parityIndex = 2;
        s.writeConfig(cleared);
        s.click(IDC_OPEN);
        QTRY_COMPARE_WITH_TIMEOUT(s.configValue("COM"), c.port, 3000);
        QCOMPARE(s.configValue("BAUD"), QString("6"));
        QCOMPARE(s.configValue("PARITY"), QString("0"));
        QCOMPARE(s.selected(IDC_MODE), 0);
        QVERIFY2(s.boxes().isEmpty(), qPrintable(s.boxes().join('|')));
    }

    void streamingSensor_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("rate");
        QTest::newRow("68 TX610A 100 Hz") << 0 << "A" << 100;
        QTest::newRow("Modbus04 TX610D 50 Hz") << 2 << "D" << 50;
    }
    // A sensor that streams on its own: auto output, no polling, the rate shown.
    void streamingSensor() {
        QFETCH(int, protocol);
        QFETCH(QString, model);
        QFETCH(int, rate);
        Session s;
        Config c;
        c.protocol = protocol;
        c.model = "TX610" + model;
        c.address = protocol == 0 ? "0" : "1";
        QVERIFY(s.start(c, QStringList() << "--mode"
                                         << "auto"
                                         << "--rate" << QString::number(rate)));
        Sim* const sim = &s.sim();

        QTRY_COMPARE_WITH_TIMEOUT(s.text(IDC_MODE_LABEL), QString("Auto-output:"), 3000);
        QCOMPARE(s.selected(IDC_MODE), 1);
        // The rate is averaged over three seconds once the sensor is taken to stream.
        QTRY_COMPARE_WITH_TIMEOUT(s.text(IDC_RATE), QString::number(rate), 8000);
        QVERIFY(s.row(0) != QStringList({"0.000000", "0.000000", "0.000000"}));
        // At most the probe was written, when it found the line between two frames.
        const std::vector<LogEvent> requests = sim->received();
        QVERIFY2(requests.size() <= 1, qPrintable(QString("%1 requests").arg(requests.size())));
        QVERIFY2(s.traceLines("Tx: ").size() <= 1, qPrintable(s.traceLines("Tx: ").join('|')));
        QVERIFY(!s.traceLines("Rx: ").isEmpty());
        QCOMPARE(s.text(IDC_ERRORS), QString("0"));
        QVERIFY(s.boxes().isEmpty());
    }

    // The window's thread is held up for 350 ms, longer than the 300 ms answer
    // timer, after some requests: at once, or 25 ms later, in the middle of the
    // answer, which a TX610C sends at 9600 baud in about 50 ms, over several blocks.
    // Every answer the sensor sent is decoded: its bytes came in time, though they
    // are handled after the timer ran out.
    void answersArrivingWhileTheWindowIsHeldUpAreKept() {
        Session s;
        Config c;
        c.model = "TX610C";
        c.baudIndex = 2; // 9600
        auto timers = std::make_unique<kinetra::fixture::ThreadHoldingTimers>(kinetra::kTimerAnswer);
        kinetra::fixture::ThreadHoldingTimers* hold = timers.get();
        QVERIFY(s.start(c, {}, "tx610", std::move(timers)));
        Sim* const sim = &s.sim();
        QTRY_VERIFY_WITH_TIMEOUT(sim->received().size() >= 3, 5000);

        constexpr int kHolds = 4;
        hold->holdAfterRequests(350, kHolds, 3);
        QTRY_COMPARE_WITH_TIMEOUT(hold->holdsDone(), kHolds, 20000);
        hold->holdAfterRequests(350, kHolds, 3, 25);
        QTRY_COMPARE_WITH_TIMEOUT(hold->holdsDone(), 2 * kHolds, 20000);
        const auto answersSent = [&] {
            std::uint64_t n = 0;
            for (const LogEvent& e : sim->sent())
                n += decodeDataFrame(e.bytes, 0, 'C').has_value() ? 1 : 0;
            return n;
        };
        // Compared on a quiet line, when no answer is on its way.
        QTRY_VERIFY_WITH_TIMEOUT(s.lineQuiet() && s.dlg().Measurement().records == answersSent(), 3000);
        QVERIFY(answersSent() >= 6 * kHolds);
        QCOMPARE(s.dlg().Counters().m_errorCount, 0.0);
    }

    // Connect polls every 100 ms; an output frequency in answer mode is the poll
    // rate and is not sent; "0" tells the sensor to stream and the host to listen.
    void pollPeriodFollowsConnectAndOutputFrequency() {
        Session s;
        Config c;
        QVERIFY(s.start(c));
        Sim* const sim = &s.sim();
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(kRead68A) >= 3, 5000);

        double since = monotonicNow();
        s.click(IDC_CONNECT);
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(kRead68A, since) >= 15, 5000);
        double gap = medianGapMs(sim->receivedSince(since, kRead68A));
        QVERIFY2(gap >= 70 && gap <= 150, qPrintable(QString("after Connect: %1 ms").arg(gap)));

        s.choose(IDC_DEV_RATE, 3); // "25" Hz: every 40 ms
        since = monotonicNow();
        s.click(IDC_SET_RATE);
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(kRead68A, since) >= 20, 5000);
        gap = medianGapMs(sim->receivedSince(since, kRead68A));
        QVERIFY2(gap >= 25 && gap <= 75, qPrintable(QString("at 25 Hz: %1 ms").arg(gap)));
        QCOMPARE(sim->receivedSince(since).size(), sim->receivedSince(since, kRead68A).size());
        QVERIFY(s.boxes().isEmpty());

        // "0": the sensor is told to stream (and confirms), the host stops polling.
        // The button's frame passes the transmit gate only while no answer is
        // outstanding, so it is pressed at such a moment.
        const QByteArray streamCommand = hexBytes("68 05 00 0c 00 11");
        s.choose(IDC_DEV_RATE, 0);
        QTRY_VERIFY_WITH_TIMEOUT(s.lineQuiet(), 1000);
        since = monotonicNow();
        s.click(IDC_SET_RATE);
        QCOMPARE(s.selected(IDC_MODE), 1);
        QCOMPARE(s.text(IDC_MODE_LABEL), QString("Auto-output:"));
        QTRY_COMPARE_WITH_TIMEOUT(s.boxes(), QStringList{"Operation successful !"}, 3000);
        QCOMPARE(sim->countReceived(streamCommand, since), 1);
        // The simulator streams at its rate (100 per second) and the host listens.
        QTRY_COMPARE_WITH_TIMEOUT(s.text(IDC_RATE), QString("100"), 8000);
        const double commandAt = sim->receivedSince(since, streamCommand).front().seconds;
        QVERIFY(sim->receivedSince(commandAt + 0.25).empty());
        QCOMPARE(s.boxCalls().front().title, QString("Message"));
    }
};

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    AcquisitionTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "acquisition_test.moc"
