// The main window wired to its acquisition parts: started in a program folder of its
// own whose stored port is a kinetra-sim pseudo-terminal, it connects at start-up,
// finds the sensor's output mode, polls it and shows its values and trace; the
// stored protocol and model are applied to the controls; the unit radios switch the
// table's headings; closing ends the poll worker and the port.
#include "OffscreenScreen.h"
#include "Sandbox.h"
#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "app/MyListCtrl.h"
#include "measure/Measurement.h"
#include "platform/MessageBox.h"
#include "protocol/PollWorker.h"
#include "protocol/ProtocolTypes.h"
#include "protocol/RxParser.h"
#include "serial/Acquisition.h"
#include "serial/SerialPort.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace kinetra;

namespace {

constexpr int kSecond = 1000;

// kinetra-sim with the given options; path() is the terminal it opened.
class Sim {
public:
    explicit Sim(const QStringList& args) {
        const QString program = qEnvironmentVariable("KINETRA_SIM");
        if (program.isEmpty()) return;
        m_process.start(program, args);
        if (!m_process.waitForStarted(5 * kSecond)) return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(5 * kSecond)) {
        }
        m_path = QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }
    ~Sim() {
        m_process.terminate();
        if (!m_process.waitForFinished(5 * kSecond)) m_process.kill();
    }
    const QString& path() const { return m_path; }

private:
    QProcess m_process;
    QString m_path;
};

// The window of a program folder, English, on Qt's own timers, listing its ports from
// an empty tree so that only the stored port is found.
struct LiveWindow {
    QTemporaryDir noPorts;
    std::unique_ptr<CKinetraDlg> dlg;

    LiveWindow() {
        setStartupLanguage(static_cast<int>(Language::English));
        PortRoots roots{noPorts.path().toStdString(), noPorts.path().toStdString()};
        dlg = std::make_unique<CKinetraDlg>(nullptr, nullptr, roots);
        dlg->Create();
        dlg->show();
    }
    template <typename T> T* item(int id) const { return qobject_cast<T*>(dlg->GetDlgItem(id)); }
    QString text(int id) const { return item<QLabel>(id)->text(); }
    QString cell(int row, int column) const {
        auto* list = item<CMyListCtrl>(1062);
        const QTableWidgetItem* it = list->item(row, column);
        return it ? it->text() : QString();
    }
    QString trace() const { return item<QPlainTextEdit>(1015)->toPlainText(); }
    const RxCounters& Counters() const { return dlg->Counters(); }
};

QByteArray iniText(const QString& port, int protocol, const char* model, const char* addr) {
    return QStringLiteral("[Config]\r\nLANGUAGE=EN\r\nMODEL=%1\r\nPROTOCOL=%2\r\nADDR=%3\r\nCOM=%4\r\nBAUD="
                          "2\r\nPARITY=0\r\n")
        .arg(QString::fromLatin1(model))
        .arg(protocol)
        .arg(QString::fromLatin1(addr), port)
        .toUtf8();
}

} // namespace

class LiveTest : public QObject {
    Q_OBJECT

    MessageBoxRecorder m_boxes;

private slots:
    void init() { m_boxes.clear(); }

    void readsTheStoredPortAtStartUp_data() {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("addr");
        QTest::addColumn<int>("modeEntry");
        QTest::addColumn<QString>("request"); // the request the window writes, in hex

        QTest::newRow("68, TX610A, polled") << QStringList{} << 0 << "TX610A"
                                            << "0" << 0 << "Tx: 68 04 00 04 08 ";
        QTest::newRow("Modbus03, TX610C, polled")
            << QStringList{"--protocol", "modbus", "--model", "C"} << 1 << "TX610C"
            << "1" << 0 << "Tx: 01 03 00 00 00 18 45 c0 ";
        QTest::newRow("68, TX610D, streaming")
            << QStringList{"--model", "D", "--mode", "auto", "--rate", "50"} << 0 << "TX610D"
            << "0" << 1 << QString();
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

        Sim sim(simArgs);
        if (sim.path().isEmpty()) QSKIP("kinetra-sim is not available (KINETRA_SIM)");
        Sandbox sandbox;
        sandbox.writeConfig(
            iniText(sim.path(), protocol, model.toLatin1().constData(), addr.toLatin1().constData()));
        LiveWindow w;

        QCOMPARE(w.item<QPushButton>(1001)->text(), QStringLiteral("Close"));
        QTRY_COMPARE_WITH_TIMEOUT(
            w.text(1041), modeEntry == 0 ? QStringLiteral("Answer-output:") : QStringLiteral("Auto-output:"),
            5 * kSecond);
        // A polled sensor is polled once its probe has been answered.
        QTRY_COMPARE_WITH_TIMEOUT(w.dlg->Poller().IsPaused(), modeEntry == 1, 3 * kSecond);
        QCOMPARE(w.item<QComboBox>(1020)->currentIndex(), modeEntry);

        // The simulated Z axis is 1 g + 0.6 g sin: a value far from the empty record.
        QTRY_VERIFY_WITH_TIMEOUT(w.cell(0, 3).toDouble() > 0.39, 5 * kSecond);
        QVERIFY2(w.cell(0, 3).toDouble() < 1.61, qPrintable(w.cell(0, 3)));
        QVERIFY2(std::abs(w.cell(0, 1).toDouble()) < 0.51, qPrintable(w.cell(0, 1))); // X: 0.5 g sin
        QTRY_VERIFY_WITH_TIMEOUT(w.trace().contains(QStringLiteral("Rx: ")), 5 * kSecond);
        if (request.isEmpty())
            QVERIFY(!w.trace().contains(QStringLiteral("Tx: ")));
        else
            QVERIFY2(w.trace().contains(request), qPrintable(w.trace().left(400)));
        QTRY_VERIFY_WITH_TIMEOUT(w.text(1022).toInt() > 0, 3 * kSecond);
        QCOMPARE(w.text(1023), QStringLiteral("0"));
        if (modeEntry == 0) QVERIFY(sandbox.readConfig().contains("COM=" + sim.path().toUtf8()));
        QVERIFY(m_boxes.calls().empty());

        // Closing ends the worker and the port; the window can go at once.
        w.dlg->close();
        QVERIFY(!w.dlg->SerialPort().IsMonitorAlive());
        QCOMPARE(w.dlg->SerialPort().State(), CSerialPort::PortState::Closed);
        QVERIFY(!w.dlg->Protocol().pollRun.load());
    }

    // Open/Close by the button, and a port that cannot be opened.
    void openAndCloseByTheButton() {
        Sim sim({});
        if (sim.path().isEmpty()) QSKIP("kinetra-sim is not available (KINETRA_SIM)");
        Sandbox sandbox;
        sandbox.writeConfig(iniText(QStringLiteral("/nonexistent/tty"), 0, "TX610A", "0"));
        LiveWindow w;
        auto* open = w.item<QPushButton>(1001);
        QCOMPARE(open->text(), QStringLiteral("Open"));
        QVERIFY(!w.dlg->Acq().portOpen);

        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(m_boxes.calls().size(), std::size_t{1});
        // The text, then why: the port is not there.
        QVERIFY2(m_boxes.calls()[0].text.startsWith(
                     QStringLiteral("Serial port open failed\nReason: No such file")),
                 qPrintable(m_boxes.calls()[0].text));
        QCOMPARE(open->text(), QStringLiteral("Open"));

        // A typed path is accepted.
        w.item<QComboBox>(1003)->setEditText(sim.path());
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(open->text(), QStringLiteral("Close"));
        QTRY_VERIFY_WITH_TIMEOUT(w.trace().contains(QStringLiteral("Rx: ")), 5 * kSecond);
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(open->text(), QStringLiteral("Open"));
        QVERIFY(!w.dlg->SerialPort().IsMonitorAlive());
        QVERIFY(w.dlg->Poller().IsPaused());
        QCOMPARE(m_boxes.calls().size(), std::size_t{1});
    }

    // A protocol chosen while an answer is partly collected: the window drops it, and
    // the next block of the other protocol starts from nothing.
    void protocolChangeDropsAPartlyCollectedAnswer() {
        Sandbox sandbox;
        sandbox.writeConfig(iniText(QStringLiteral("/nonexistent/tty"), 1, "TX610A", "1"));
        LiveWindow w;
        auto* protocol = w.item<QComboBox>(1025);
        const auto choose = [&](int index) {
            protocol->setCurrentIndex(index);
            emit protocol->activated(index);
        };
        const auto deliver = [&](unsigned msg, std::vector<std::uint8_t> bytes) {
            const RxBlockInfo info{"test", static_cast<int>(bytes.size())};
            w.dlg->SendMessage(msg, reinterpret_cast<WPARAM>(bytes.data()), reinterpret_cast<LPARAM>(&info));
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
            QCOMPARE(w.dlg->Rx().count, static_cast<std::int32_t>(modbusParts[i].size()));
            choose(0);
            QCOMPARE(w.dlg->Rx().state, RxState::RxIdle);
            QCOMPARE(w.dlg->Rx().count, 0);
            deliver(WM_RX_68, next68[i]);
            QCOMPARE(w.dlg->Rx().state, RxState::RxIdle);
            QCOMPARE(w.Counters().m_frameCount, 0);
        }
    }

    // The stored protocol runs its handler at start-up (Modbus: parity controls shown,
    // Save hidden, address 0 taken as 1), the stored model picks the table's rows, and
    // the unit radios switch the headings.
    void appliesStoredSettingsAndUnits() {
        Sandbox sandbox;
        sandbox.writeConfig(iniText(QStringLiteral("/nonexistent/tty"), 2, "TX610C", "0"));
        LiveWindow w;
        QCOMPARE(w.item<QComboBox>(1025)->currentText(), QStringLiteral("Modbus04"));
        QCOMPARE(w.dlg->Protocol().protocol.load(), DeviceProtocol::Modbus04);
        QVERIFY(!w.dlg->GetDlgItem(1007)->isVisible());
        QVERIFY(w.dlg->GetDlgItem(1024)->isVisible());
        QVERIFY(w.dlg->GetDlgItem(1021)->isVisible());
        QCOMPARE(w.item<QComboBox>(1014)->currentText(), QStringLiteral("1"));
        QCOMPARE(w.dlg->Protocol().deviceAddress.load(), 1);
        QCOMPARE(w.dlg->Protocol().model.load(), SensorModel::TX610C);
        QCOMPARE(w.item<QComboBox>(1010)->count(), 11);
        QCOMPARE(w.item<QComboBox>(1020)->itemText(1), QStringLiteral("Auto-output"));
        QCOMPARE(w.cell(1, 0), QStringLiteral("Vel(m/s)"));

        const QString gHeading = w.cell(0, 0);
        QTest::mouseClick(w.item<QRadioButton>(1057), Qt::LeftButton);
        QCOMPARE(w.dlg->Measurement().unit, AccelUnit::Mps2);
        QVERIFY(w.cell(0, 0) != gHeading);
        QTest::mouseClick(w.item<QRadioButton>(1055), Qt::LeftButton);
        QCOMPARE(w.dlg->Measurement().unit, AccelUnit::G);
        QCOMPARE(w.cell(0, 0), gHeading);
    }
};

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    LiveTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "live_test.moc"
