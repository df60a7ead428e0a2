// The main window wired to its acquisition parts: started in a program folder of its
// own whose stored port is a kinetra-sim pseudo-terminal, it connects at start-up,
// finds the sensor's output mode, polls it and shows its values and trace; the
// stored protocol and model are applied to the controls; the unit radios switch the
// table's headings; closing ends the poll worker and the port.
#include "common/Session.h"
#include "measure/Measurement.h"
#include "protocol/PollWorker.h"
#include "protocol/ProtocolTypes.h"
#include "serial/Acquisition.h"
#include "serial/SerialPort.h"

#include <QApplication>
#include <QRadioButton>

#include <memory>
#include <vector>

using namespace kinetra;
using e2e::Config;
using e2e::Session;
using e2e::Sim;

namespace {

constexpr int kSecond = 1000;

// Settings with no port to open at start-up, at 9600 baud: there a streamed frame
// is on the line most of the time, so the start-up probe mostly finds one arriving
// (when it finds the line between two frames it writes its one read request).
Config offline(int protocol, const char* model, const char* address) {
    Config c;
    c.baudIndex = 2;
    c.protocol = protocol;
    c.model = QString::fromLatin1(model);
    c.address = QString::fromLatin1(address);
    c.port = QStringLiteral("/nonexistent/tty");
    return c;
}

} // namespace

class LiveTest : public QObject {
    Q_OBJECT

private slots:
    void readsTheStoredPortAtStartUp_data() {
        QTest::addColumn<QStringList>("simArgs"); // beyond those the settings make
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("addr");
        QTest::addColumn<int>("modeEntry");
        QTest::addColumn<QString>("request"); // the read request for the sensor, in hex

        QTest::newRow("68, TX610A, polled") << QStringList{} << 0 << "TX610A"
                                            << "0" << 0 << "Tx: 68 04 00 04 08 ";
        QTest::newRow("Modbus03, TX610C, polled") << QStringList{} << 1 << "TX610C"
                                                  << "1" << 0 << "Tx: 01 03 00 00 00 18 45 c0 ";
        QTest::newRow("68, TX610D, streaming")
            << QStringList{"--mode", "auto", "--rate", "50"} << 0 << "TX610D"
            << "0" << 1 << "Tx: 68 04 00 18 1c ";
    }

    // The window opens the stored port by itself, tells a polled sensor from a
    // streaming one, and shows the sensor's values, the trace and the rate.
    void readsTheStoredPortAtStartUp() {
        QFETCH(QStringList, simArgs);
        QFETCH(int, protocol);
        QFETCH(QString, model);
        QFETCH(QString, addr);
        QFETCH(int, modeEntry);
        QFETCH(QString, request);

        Session s;
        Config c = offline(protocol, model.toLatin1().constData(), addr.toLatin1().constData());
        QVERIFY(s.start(c, simArgs));

        QCOMPARE(s.text(IDC_OPEN), QStringLiteral("Close"));
        QTRY_COMPARE_WITH_TIMEOUT(
            s.text(IDC_MODE_LABEL),
            modeEntry == 0 ? QStringLiteral("Answer-output:") : QStringLiteral("Auto-output:"), 5 * kSecond);
        // A polled sensor is polled once its probe has been answered.
        QTRY_COMPARE_WITH_TIMEOUT(s.dlg().Poller().IsPaused(), modeEntry == 1, 3 * kSecond);
        QCOMPARE(s.selected(IDC_MODE), modeEntry);

        // The simulated Z axis is 1 g + 0.6 g sin: a value far from the empty record.
        QTRY_VERIFY_WITH_TIMEOUT(s.cell(0, 2).toDouble() > 0.39, 5 * kSecond);
        QVERIFY2(s.cell(0, 2).toDouble() < 1.61, qPrintable(s.cell(0, 2)));
        QVERIFY2(std::abs(s.cell(0, 0).toDouble()) < 0.51, qPrintable(s.cell(0, 0))); // X: 0.5 g sin
        QTRY_VERIFY_WITH_TIMEOUT(s.text(IDC_TRACE).contains(QStringLiteral("Rx: ")), 5 * kSecond);
        if (modeEntry == 1) {
            // Streaming: never polled; at most the probe was written, when it found the
            // line between two frames.
            const QStringList written = s.traceLines("Tx: ");
            QVERIFY2(written.size() <= 1, qPrintable(written.join('|')));
            for (const QString& line : written)
                QCOMPARE(line.trimmed(), request.trimmed());
        } else {
            QVERIFY2(s.text(IDC_TRACE).contains(request), qPrintable(s.text(IDC_TRACE).left(400)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(s.text(IDC_RATE).toInt() > 0, 3 * kSecond);
        QCOMPARE(s.text(IDC_ERRORS), QStringLiteral("0"));
        if (modeEntry == 0) QCOMPARE(s.configValue("COM"), c.port);
        QVERIFY(s.boxes().isEmpty());

        // Closing ends the worker and the port; the window can go at once.
        s.dlg().close();
        QVERIFY(!s.dlg().SerialPort().IsMonitorAlive());
        QCOMPARE(s.dlg().SerialPort().State(), CSerialPort::PortState::Closed);
        QVERIFY(!s.dlg().Protocol().pollRun.load());
    }

    // Open/Close by the button, and a port that cannot be opened.
    void openAndCloseByTheButton() {
        Session s;
        const Config c = offline(0, "TX610A", "0");
        const std::unique_ptr<Sim> sim = s.startSim("tx610", e2e::simOptions(c));
        QVERIFY(sim->ready());
        s.writeConfig(c);
        s.openWindow();
        QWidget* open = s.item(IDC_OPEN);
        QCOMPARE(s.text(IDC_OPEN), QStringLiteral("Open"));
        QVERIFY(!s.dlg().Acq().portOpen);

        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(s.boxes().size(), 1);
        // The text, then why: the port is not there.
        QVERIFY2(s.boxes()[0].startsWith(QStringLiteral("Serial port open failed\nReason: No such file")),
                 qPrintable(s.boxes()[0]));
        QCOMPARE(s.text(IDC_OPEN), QStringLiteral("Open"));

        // A typed path is accepted.
        s.combo(IDC_COM)->setEditText(sim->link());
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(s.text(IDC_OPEN), QStringLiteral("Close"));
        QTRY_VERIFY_WITH_TIMEOUT(s.text(IDC_TRACE).contains(QStringLiteral("Rx: ")), 5 * kSecond);
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(s.text(IDC_OPEN), QStringLiteral("Open"));
        QVERIFY(!s.dlg().SerialPort().IsMonitorAlive());
        QVERIFY(s.dlg().Poller().IsPaused());
        QCOMPARE(s.boxes().size(), 1);
    }

    // A protocol chosen while an answer is partly collected: the window drops it, and
    // the next block of the other protocol starts from nothing.
    void protocolChangeDropsAPartlyCollectedAnswer() {
        Session s;
        s.writeConfig(offline(1, "TX610A", "1"));
        s.openWindow();
        QComboBox* protocol = s.combo(IDC_PROTOCOL);
        const auto choose = [&](int index) {
            protocol->setCurrentIndex(index);
            emit protocol->activated(index);
        };
        const auto deliver = [&](unsigned msg, std::vector<std::uint8_t> bytes) {
            const RxBlockInfo info{"test", static_cast<int>(bytes.size())};
            s.dlg().SendMessage(msg, reinterpret_cast<WPARAM>(bytes.data()), reinterpret_cast<LPARAM>(&info));
        };
        std::vector<std::uint8_t> longAnswer{0x01};
        longAnswer.resize(4001, 0x10);
        std::vector<std::uint8_t> shortAnswerStart{0x05};
        shortAnswerStart.resize(201, 0xAA);
        const std::vector<std::vector<std::uint8_t>> modbusParts{longAnswer, {0x01, 0x03, 0x05}};
        const std::vector<std::vector<std::uint8_t>> next68{shortAnswerStart, {0x08}};
        for (std::size_t i = 0; i < modbusParts.size(); ++i) {
            choose(1);
            deliver(WM_RX_MODBUS, modbusParts[i]);
            QCOMPARE(s.dlg().Rx().count, static_cast<std::int32_t>(modbusParts[i].size()));
            choose(0);
            QCOMPARE(s.dlg().Rx().state, RxState::RxIdle);
            QCOMPARE(s.dlg().Rx().count, 0);
            deliver(WM_RX_68, next68[i]);
            QCOMPARE(s.dlg().Rx().state, RxState::RxIdle);
            QCOMPARE(s.dlg().Counters().m_frameCount, 0);
        }
    }

    // The stored protocol runs its handler at start-up (Modbus: parity controls shown,
    // Save hidden, address 0 taken as 1), the stored model picks the table's rows, and
    // the unit radios switch the headings.
    void appliesStoredSettingsAndUnits() {
        Session s;
        s.writeConfig(offline(2, "TX610C", "0"));
        s.openWindow();
        QCOMPARE(s.text(IDC_PROTOCOL), QStringLiteral("Modbus04"));
        QCOMPARE(s.dlg().Protocol().protocol.load(), DeviceProtocol::Modbus04);
        QVERIFY(!s.item(IDC_SAVE)->isVisible());
        QVERIFY(s.item(IDC_DEV_PARITY)->isVisible());
        QVERIFY(s.item(IDC_SET_PARITY)->isVisible());
        QCOMPARE(s.text(IDC_ADDR), QStringLiteral("1"));
        QCOMPARE(s.dlg().Protocol().deviceAddress.load(), 1);
        QCOMPARE(s.dlg().Protocol().model.load(), SensorModel::TX610C);
        QCOMPARE(s.combo(IDC_DEV_RATE)->count(), 11);
        QCOMPARE(s.combo(IDC_MODE)->itemText(1), QStringLiteral("Auto-output"));
        QCOMPARE(s.heading(1), QStringLiteral("Vel(m/s)"));

        const QString gHeading = s.heading(0);
        QTest::mouseClick(s.item(IDC_UNIT_MPS2), Qt::LeftButton);
        QCOMPARE(s.dlg().Measurement().unit, AccelUnit::Mps2);
        QVERIFY(s.heading(0) != gHeading);
        QTest::mouseClick(s.item(IDC_UNIT_G), Qt::LeftButton);
        QCOMPARE(s.dlg().Measurement().unit, AccelUnit::G);
        QCOMPARE(s.heading(0), gHeading);
    }
};

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    LiveTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "live_test.moc"
