// Recording end to end: a TX610A streaming 1000 frames a second in the 68 protocol
// (the 13-byte frame, the only one short enough for that rate at 230400 baud) while
// the window records for half a minute. Every data frame decoded while recording is
// a row on disk, in the order the sensor sent it, whether the recording ends with
// Stop or with the window closing.
#include "common/Csv.h"
#include "common/Session.h"

#include "measure/Measurement.h"
#include "protocol/RxParser.h"
#include "record/DataLog.h"
#include "record/KinetraDlgRecord.h"

#include <QApplication>
#include <QDir>

#include <memory>

using namespace e2e;

namespace {

constexpr int kRecordMs = 30000;
constexpr int kSettleMs = 15000; // generous: the port opens, the probe is answered, the rate is known

// The first index of `sent` from which the rows follow frame by frame; -1 when none.
// The noise on the signal makes a run of rows fit one place only.
long placeOfRows(const std::vector<QList<QByteArray>>& rows, const std::vector<QStringList>& sent) {
    if (rows.empty()) return -1;
    for (std::size_t start = 0; start + rows.size() <= sent.size(); ++start) {
        bool all = true;
        for (std::size_t i = 0; i < rows.size() && all; ++i)
            all = accOf(rows[i]) == sent[start + i];
        if (all) return static_cast<long>(start);
    }
    return -1;
}

// A session with the streaming sensor, the window open and data arriving.
struct Bench {
    Session s;
    std::unique_ptr<Sim> sim;
    std::shared_ptr<kinetra::CWindowDataLog> log;

    bool start() {
        Config c;
        c.port = s.path("tx610");
        sim = s.startSim("tx610", simOptions(c) << "--mode"
                                                << "auto"
                                                << "--rate"
                                                << "1000"
                                                << "--layout"
                                                << "13"
                                                << "--noise-level"
                                                << "0.05"
                                                << "--seed"
                                                << "7");
        if (!sim->ready()) return false;
        s.writeConfig(c);
        QDir().mkpath(dataFolder());
        s.openWindow();
        log = s.dlg().m_dataLog;
        return log != nullptr;
    }
    QString dataFolder() const { return s.path("data"); }
};

} // namespace

class RecordingE2ETest : public QObject {
    Q_OBJECT

    // The checks both endings share: every row handed to the log is on disk once,
    // under one header, and the rows are the sensor's frames without a gap.
    void compareRowsWithFrames(const Bench& b, std::size_t handed) {
        const CsvFolder files = readCsvFolder(b.dataFolder());
        QCOMPARE(files.badLines, 0);
        QCOMPARE(files.headers, 1);
        qInfo("recorded %zu rows in %d s; %zu rows on disk", handed, kRecordMs / 1000, files.rows.size());
        QVERIFY2(handed >= std::size_t(kRecordMs) * 9 / 10,
                 "the sensor streamed at about 1000 frames a second");
        QCOMPARE(files.rows.size(), handed);

        const std::vector<QStringList> sent = sentAccelerations(*b.sim);
        const long at = placeOfRows(files.rows, sent);
        QVERIFY2(at >= 0, "the rows are the frames the sensor sent, one after another");
        qInfo("the rows are frames %ld to %zu of the %zu the sensor sent", at + 1, at + files.rows.size(),
              sent.size());
        // Once measured, the output rate column says about 1000.
        const int rate = files.rows.back()[12].toInt();
        QVERIFY2(rate >= 900 && rate <= 1100, files.rows.back()[12].constData());
    }

private slots:
    void everyFrameDecodedWhileRecordingIsARowThroughStop() {
        Bench b;
        QVERIFY(b.start());
        QTRY_VERIFY_WITH_TIMEOUT(b.s.text(IDC_RATE).toInt() >= 900, kSettleMs);

        b.s.click(IDC_START_STOP);
        QCOMPARE(b.s.text(IDC_START_STOP), QString("Stop"));
        QTest::qWait(kRecordMs); // the window runs, recording
        b.s.click(IDC_START_STOP);
        QCOMPARE(b.s.text(IDC_START_STOP), QString("Start"));
        const std::size_t handed = b.log->sink.rows();

        // The writer writes what it still holds and ends within a wake-up or two.
        QTRY_VERIFY_WITH_TIMEOUT(!b.log->log.writerRunning(), 10000);
        QCOMPARE(b.log->sink.rows(), handed); // nothing recorded after Stop
        QCOMPARE(b.s.dlg().Counters().m_errorCount, 0.0);
        compareRowsWithFrames(b, handed);
        QVERIFY2(b.s.boxes().isEmpty(), qPrintable(b.s.boxes().join('|')));
    }

    void everyFrameDecodedWhileRecordingIsARowThroughClosingTheWindow() {
        Bench b;
        QVERIFY(b.start());
        QTRY_VERIFY_WITH_TIMEOUT(b.s.text(IDC_RATE).toInt() >= 900, kSettleMs);

        b.s.click(IDC_START_STOP);
        QTest::qWait(kRecordMs);
        QCOMPARE(b.s.dlg().Counters().m_errorCount, 0.0);
        QElapsedTimer closing;
        closing.start();
        b.s.closeWindow(); // still recording
        qInfo("closing took %lld ms", static_cast<long long>(closing.elapsed()));
        QVERIFY(closing.elapsed() < std::chrono::milliseconds(kinetra::kCloseWriteWait).count() + 2000);
        QVERIFY(!b.log->log.writerRunning());
        compareRowsWithFrames(b, b.log->sink.rows());
        QVERIFY2(b.s.boxes().isEmpty(), qPrintable(b.s.boxes().join('|')));
    }
};

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    RecordingE2ETest test;
    return QTest::qExec(&test, argc, argv);
}
#include "recording_test.moc"
