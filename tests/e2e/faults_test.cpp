// Faults end to end: corrupted frames are counted and not shown, a silent sensor
// only runs into the answer timeout, a vanished device is reported once and waited
// for until Close, after which the port opens again, a port held by another program
// or one the user may not open is refused with the reason, and the start-up scan
// goes through the listed ports until a sensor answers.
#include "common/Session.h"
#include "scan/ScanStrings.h"
#include "serial/SerialPort.h"

#include <QApplication>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

const QByteArray kRead68A = hexBytes("68 04 00 04 08");

// 68 frames whose sum is right, as the sensor sent them.
bool goodSum(const QByteArray& frame) {
    if (frame.size() < 5 || frame.size() != std::uint8_t(frame[1]) + 1) return false;
    std::uint8_t sum = 0;
    for (qsizetype i = 1; i + 1 < frame.size(); ++i)
        sum = static_cast<std::uint8_t>(sum + std::uint8_t(frame[i]));
    return sum == std::uint8_t(frame.back());
}

// Another program's hold on a port: open and locked, as a serial program holds it.
class PortHolder {
public:
    explicit PortHolder(const QString& path)
        : m_fd(::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        m_locked = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~PortHolder() { release(); }
    bool locked() const { return m_locked; }
    void release() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    bool m_locked = false;
};

} // namespace

class FaultsTest : public QObject {
    Q_OBJECT

private slots:
    // Frames with a wrong sum count in the miscount label and never reach the table.
    void corruptedFramesAreCountedNotShown() {
        Session s;
        Config c;
        QVERIFY(s.start(c, QStringList() << "--corrupt-every"
                                         << "3"));
        Sim* const sim = &s.sim();
        QTRY_VERIFY_WITH_TIMEOUT(s.text(IDC_ERRORS).toInt() >= 3, 6000);
        const std::vector<LogEvent> sent = sim->sent();
        const auto bad =
            std::count_if(sent.begin(), sent.end(), [](const LogEvent& e) { return !goodSum(e.bytes); });
        QVERIFY2(s.text(IDC_ERRORS).toInt() <= bad,
                 qPrintable(s.text(IDC_ERRORS) + " of " + QString::number(bad)));

        QTRY_VERIFY_WITH_TIMEOUT(s.lineQuiet(), 1000);
        s.choose(IDC_MODE, 1); // polling paused
        const auto lastGood = [&] {
            const std::vector<LogEvent> sent = sim->sent();
            for (auto it = sent.rbegin(); it != sent.rend(); ++it)
                if (goodSum(it->bytes)) return decodeDataFrame(it->bytes, 0, 'A')->acc;
            return QStringList();
        };
        QTRY_COMPARE_WITH_TIMEOUT(s.row(0), lastGood(), 3000);
        QVERIFY(s.boxes().isEmpty());
    }

    void silentSensor_data() {
        QTest::addColumn<int>("answers");
        QTest::addColumn<bool>("typedPort");
        QTest::newRow("silent from the start, typed port") << 0 << true;
        QTest::newRow("silent after four answers") << 4 << false;
    }
    // A sensor that stops answering is only waited for: no box (but the offer to
    // search when a port the operator opened never answered), the requests go on,
    // each after the previous one has timed out. A port whose sensor never answered
    // is not stored.
    void silentSensor() {
        QFETCH(int, answers);
        QFETCH(bool, typedPort);
        Session s;
        Config c;
        c.port = typedPort ? s.path("none") : s.path("tx610");
        auto sim = s.startSim("tx610", simOptions(c) << "--silent-after" << QString::number(answers));
        QVERIFY(sim->ready());
        s.writeConfig(c);
        s.openWindow();
        if (typedPort) {
            QCOMPARE(s.text(IDC_OPEN), QString("Open"));
            s.type(IDC_COM, sim->link());
            s.click(IDC_OPEN);
        }
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(sim->sent().size()), answers, 5000);
        const double silentSince = answers ? sim->sent().back().seconds : 0;
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(kRead68A, silentSince) >= 5, 6000);
        const double gap = medianGapMs(sim->receivedSince(silentSince, kRead68A));
        QVERIFY2(gap >= 280 && gap <= 700, qPrintable(QString("%1 ms between unanswered requests").arg(gap)));
        QCOMPARE(s.text(IDC_OPEN), QString("Close"));
        QCOMPARE(s.text(IDC_MODE_LABEL), QString("Answer-output:"));
        if (typedPort) {
            // The port the operator opened never answered its probe: the one box is
            // the offer to search (declined by the recorder), nothing else.
            QCOMPARE(s.boxes(), QStringList{QString::fromUtf8(kinetra::scanString(
                                    kinetra::ScanText::OfferText, kinetra::Language::English))});
        } else {
            QVERIFY(s.boxes().isEmpty());
        }
        QCOMPARE(s.configValue("COM"), typedPort ? s.path("none") : sim->link());
    }

    // The device goes away: one box, then the window waits for it and asks nothing
    // meanwhile. Close ends the wait; with the sensor back, Open resumes reading.
    void vanishedDeviceIsReportedOnceAndWaitedForUntilClose() {
        Session s;
        Config c;
        QVERIFY(s.start(c, QStringList() << "--hangup-after"
                                         << "6"));
        Sim* sim = &s.sim();
        QTRY_COMPARE_WITH_TIMEOUT(s.boxes().size(), 1, 6000);
        QTRY_VERIFY(sim->finished());
        QTRY_COMPARE_WITH_TIMEOUT(s.text(IDC_MODE_LABEL), QString("Waiting for device..."), 3000);
        const qsizetype traced = s.traceLines("Tx: ").size();
        QCOMPARE(s.text(IDC_OPEN), QString("Close"));
        s.click(IDC_OPEN);
        QCOMPARE(s.text(IDC_OPEN), QString("Open"));
        QCOMPARE(s.text(IDC_MODE_LABEL), QString("Answer-output:"));

        const std::unique_ptr<Sim> back = s.startSim("tx610", simOptions(c));
        sim = back.get();
        QVERIFY(sim->ready());
        QTest::qWait(600); // two looks for the device, had the wait gone on
        QVERIFY(sim->received().empty());
        QCOMPARE(s.traceLines("Tx: ").size(), traced);
        s.click(IDC_OPEN);
        QCOMPARE(s.text(IDC_OPEN), QString("Close"));
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(kRead68A) >= 3 && sim->sent().size() >= 3, 5000);
        QCOMPARE(s.text(IDC_MODE_LABEL), QString("Answer-output:"));
        QCOMPARE(s.boxes().size(), 1);
    }

    // A port another program holds does not open: the box, and the port stays closed
    // until it is free.
    void busyPortIsRefused() {
        Session s;
        Config c;
        c.port = s.path("tx610");
        auto sim = s.startSim("tx610", simOptions(c));
        QVERIFY(sim->ready());
        PortHolder other(sim->link());
        QVERIFY(other.locked());
        s.writeConfig(c);
        s.openWindow();
        QCOMPARE(s.boxes(), QStringList{"Serial port open failed\nReason: Device or resource busy (" +
                                        sim->link() + ")"});
        const kinetra::MessageBoxCall call = s.boxCalls().front();
        QCOMPARE(call.title, QString("Message"));
        QCOMPARE(call.type & 0xF0u, unsigned(kinetra::MB_ICONEXCLAMATION));
        QCOMPARE(s.text(IDC_OPEN), QString("Open"));

        other.release();
        s.click(IDC_OPEN);
        QCOMPARE(s.text(IDC_OPEN), QString("Close"));
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(kRead68A) >= 2, 5000);
        QCOMPARE(s.boxes().size(), 1);
    }

    // A user outside the device's group is told which group and how to join it. The
    // tests may run as the superuser, who opens anything, so the open fails here as
    // it does for such a user.
    void permissionFailureNamesTheGroupAndTheFix() {
        Session s;
        Config c; // no stored port: nothing opens at start
        auto sim = s.startSim("tx610", simOptions(c));
        QVERIFY(sim->ready());
        s.writeConfig(c);
        s.openWindow();
        QVERIFY(s.boxes().isEmpty());
        s.dlg().SerialPort().SetOpenFunction([](const char*, int) {
            errno = EACCES;
            return -1;
        });
        s.type(IDC_COM, sim->link());
        s.click(IDC_OPEN);
        QCOMPARE(s.text(IDC_OPEN), QString("Open"));

        struct stat st {};
        QCOMPARE(::stat(sim->link().toLocal8Bit().constData(), &st), 0);
        const group* g = ::getgrgid(st.st_gid);
        QVERIFY(g != nullptr);
        const QString grp = QString::fromLocal8Bit(g->gr_name);
        QCOMPARE(s.boxes(), QStringList{"Serial port open failed\nNo permission to open " + sim->link() +
                                        ": it belongs to the group \"" + grp +
                                        "\". Add your user to that group with \"sudo usermod -aG " + grp +
                                        " $USER\", then log out and in again."});
    }

    // Without the stored port the scan tries the listed ports from the last: one that
    // does not open, one whose sensor is silent (probed, then left), one that answers.
    void startupScanTriesThePortsInTurn() {
        Session s;
        Config c;
        c.port = s.path("none");
        auto answering = s.startSim("answering", simOptions(c));
        auto silent = s.startSim("silent", simOptions(c) << "--silent-after"
                                                         << "0");
        QVERIFY(answering->ready() && silent->ready());
        s.addPort("ttyK0", answering->link());
        s.addPort("ttyK1", silent->link());
        s.addPort("ttyK2", s.path("gone"));
        s.writeConfig(c);
        s.openWindow();

        const QString chosen = s.path("dev/ttyK0");
        QTRY_COMPARE_WITH_TIMEOUT(s.configValue("COM"), chosen, 5000);
        QCOMPARE(s.text(IDC_COM), chosen);
        QCOMPARE(s.text(IDC_OPEN), QString("Close"));
        QTRY_VERIFY_WITH_TIMEOUT(answering->countReceived(kRead68A) >= 3, 3000);
        const std::vector<LogEvent> probed = silent->received();
        QCOMPARE(probed.size(), std::size_t(1));
        QVERIFY(probed.front().seconds < answering->received().front().seconds);
        QCOMPARE(s.text(IDC_MODE_LABEL), QString("Answer-output:"));
        QVERIFY(s.boxes().isEmpty());
    }
};

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    FaultsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "faults_test.moc"
