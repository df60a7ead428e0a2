// The sensor's own settings end to end: each Set button and Save sends its command,
// the sensor's confirmation shows "Operation successful !" and the host follows the
// setting (address, port baud rate and parity; the sensor hears only a line at its
// own baud rate, so the polls that follow prove the line was reprogrammed); Modbus
// writes every setting twice; a refused setting stays pending and is repeated.
#include "common/Session.h"
#include "serial/Acquisition.h"

#include <QApplication>

using namespace e2e;

namespace {

enum Follow { kAddress, kPortBaud, kPortParity, kNothing, kOutputRate };

} // namespace

class SettingsTest : public QObject {
    Q_OBJECT

private slots:
    void confirmedSetting_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QStringList>("simExtra");
        QTest::addColumn<int>("list");      // the list picked from before the button, 0 none
        QTest::addColumn<int>("entry");     // its entry
        QTest::addColumn<QString>("typed"); // the new address typed into IDC_DEV_ADDR
        QTest::addColumn<int>("button");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<int>("writes"); // times the command is written
        QTest::addColumn<int>("follow");
        QTest::addColumn<QString>("followValue");
        QTest::addColumn<QByteArray>("nextRead"); // the read request afterwards

        const QStringList none;
        QTest::newRow("68 address 5")
            << 0 << "0" << none << 0 << 0 << "5" << IDC_SET_ADDR << hexBytes("68 05 00 0f 05 19") << 1
            << int(kAddress) << "5" << hexBytes("68 04 05 04 0d");
        QTest::newRow("68 address 0 from 9")
            << 0 << "9" << none << 0 << 0 << "0" << IDC_SET_ADDR << hexBytes("68 05 ff 0f 00 13") << 1
            << int(kAddress) << "0" << hexBytes("68 04 00 04 08");
        QTest::newRow("68 baud 115200")
            << 0 << "0" << none << IDC_DEV_BAUD << 5 << "" << IDC_SET_BAUD << hexBytes("68 05 00 0b 05 15")
            << 1 << int(kPortBaud) << "5" << hexBytes("68 04 00 04 08");
        QTest::newRow("68 save") << 0 << "0" << none << 0 << 0 << "" << IDC_SAVE << hexBytes("68 04 00 53 57")
                                 << 1 << int(kNothing) << "" << hexBytes("68 04 00 04 08");
        QTest::newRow("68 output frequency 50 Hz, streaming")
            << 0 << "0" << QStringList{"--mode", "auto", "--rate", "100"} << IDC_DEV_RATE << 4 << ""
            << IDC_SET_RATE << hexBytes("68 05 00 0c 04 15") << 1 << int(kOutputRate) << "50" << QByteArray();
        QTest::newRow("Modbus address 5")
            << 1 << "1" << none << 0 << 0 << "5" << IDC_SET_ADDR << hexBytes("01 06 00 11 00 05 19 cc") << 2
            << int(kAddress) << "5" << hexBytes("05 03 00 02 00 04 e4 4d");
        QTest::newRow("Modbus baud 115200") << 1 << "1" << none << IDC_DEV_BAUD << 5 << "" << IDC_SET_BAUD
                                            << hexBytes("01 06 00 12 00 a4 28 74") << 2 << int(kPortBaud)
                                            << "5" << hexBytes("01 03 00 02 00 04 e5 c9");
        QTest::newRow("Modbus parity even") << 1 << "1" << none << IDC_DEV_PARITY << 1 << "" << IDC_SET_PARITY
                                            << hexBytes("01 06 00 09 00 00 59 c8") << 2 << int(kPortParity)
                                            << "1" << hexBytes("01 03 00 02 00 04 e5 c9");
    }
    void confirmedSetting() {
        QFETCH(int, protocol);
        QFETCH(QString, address);
        QFETCH(QStringList, simExtra);
        QFETCH(int, list);
        QFETCH(int, entry);
        QFETCH(QString, typed);
        QFETCH(int, button);
        QFETCH(QByteArray, command);
        QFETCH(int, writes);
        QFETCH(int, follow);
        QFETCH(QString, followValue);
        QFETCH(QByteArray, nextRead);
        Session s;
        Config c;
        c.protocol = protocol;
        c.address = address;
        QVERIFY(s.start(c, simExtra));
        Sim* const sim = &s.sim();
        const bool streaming = follow == kOutputRate;
        if (streaming)
            QTRY_COMPARE_WITH_TIMEOUT(s.text(IDC_MODE_LABEL), QString("Auto-output:"), 3000);
        else
            QVERIFY(s.waitForPolls());

        if (list) s.choose(list, entry);
        if (!typed.isEmpty()) s.type(IDC_DEV_ADDR, typed);
        const double pressed = s.clickOnQuietLine(button);
        QVERIFY(pressed >= 0);

        QTRY_VERIFY_WITH_TIMEOUT(!s.boxes().isEmpty(), 3000);
        // On a pseudo-terminal glibc's tcsetattr reports EINVAL when the terminal
        // drops the parity bit, and the engine shows that as a SetCommState failure
        // (the port opens all the same).
        QVERIFY2(s.boxes() == QStringList{"Operation successful !"}, qPrintable(s.boxes().join(" | ")));
        QCOMPARE(s.boxCalls().back().title, QString("Message"));
        const double confirmed = monotonicNow();
        // Modbus: written, echoed, written again; the second echo confirms.
        QVERIFY2(
            sim->countReceived(command, pressed) >= writes,
            qPrintable(QString("%1 of %2 writes").arg(sim->countReceived(command, pressed)).arg(writes)));

        kinetra::Acquisition& acq = s.dlg().Acq();
        switch (follow) {
        case kAddress:
            QCOMPARE(s.text(IDC_ADDR), followValue);
            QTRY_COMPARE_WITH_TIMEOUT(s.configValue("ADDR"), followValue, 1000);
            break;
        case kPortBaud: // the port is opened again at the sensor's new rate
            QCOMPARE(s.selected(IDC_BAUD), followValue.toInt());
            QCOMPARE(acq.selectedBaud, 115200);
            // The sensor hears only its own rate: nothing the host sent once the
            // setting was confirmed came at another one.
            for (const LogEvent& dropped : sim->events("DROP"))
                QVERIFY2(dropped.seconds < confirmed,
                         qPrintable("heard at another rate: " + traceHex(dropped.bytes)));
            break;
        case kPortParity:
            QCOMPARE(s.selected(IDC_PARITY), followValue.toInt());
            QCOMPARE(acq.selectedParity, 'E');
            break;
        case kOutputRate:
            QTRY_COMPARE_WITH_TIMEOUT(s.text(IDC_RATE), followValue, 8000);
            break;
        default:
            break;
        }
        QCOMPARE(s.text(IDC_OPEN), QString("Close"));
        if (!streaming) {
            // Polling goes on with the read request the new settings make, answered.
            QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(nextRead, confirmed) >= 3, 3000);
            const std::vector<LogEvent> answers = sim->sent();
            QVERIFY(answers.back().seconds > sim->receivedSince(confirmed, nextRead).front().seconds);
        }
        QCOMPARE(s.boxes().size(), 1);
    }

    // A setting the sensor refuses (68 status 1) stays pending: the poll worker sends
    // it again in place of the read request, until Connect gives up on it.
    void refusedSettingIsRepeatedUntilConnect() {
        Session s;
        Config c;
        QVERIFY(s.start(c, QStringList() << "--nak"));
        Sim* const sim = &s.sim();
        const QByteArray read = hexBytes("68 04 00 04 08");
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(read) >= 3, 5000);

        const QByteArray command = hexBytes("68 05 00 0f 05 19");
        s.type(IDC_DEV_ADDR, "5");
        s.click(IDC_SET_ADDR);
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(command) >= 4, 5000);
        const double firstCommand = sim->receivedSince(0, command).front().seconds;
        // No reads meanwhile (a turn already past its wait may still send one).
        QVERIFY(sim->receivedSince(firstCommand + 0.3, read).empty());
        QVERIFY(s.boxes().isEmpty());
        QCOMPARE(s.text(IDC_ADDR), QString("0"));
        QCOMPARE(s.configValue("ADDR"), QString("0"));

        const double connected = monotonicNow();
        s.click(IDC_CONNECT);
        QTRY_VERIFY_WITH_TIMEOUT(sim->countReceived(read, connected) >= 3, 3000);
        QVERIFY(sim->receivedSince(connected + 0.3, command).empty());
        QVERIFY(s.boxes().isEmpty());
    }
};

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    SettingsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "settings_test.moc"
