// Finding the sensor from the window, with the real dialog, against kinetra-sim: the
// offer after a probe without answer, Find, Use (the found settings go into the
// controls, the port opens and the sensor answers), Cancel (the port is free again at
// once), and the dialog in both languages. With KINETRA_SCAN_PICTURES set to a folder,
// pictures of the dialog in both languages are written there.
#include "Sandbox.h"
#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "common/TestWindow.h"
#include "platform/MessageBox.h"
#include "res/ControlIds.h"
#include "scan/FindSensorDlg.h"
#include "scan/ScanStrings.h"
#include "serial/Acquisition.h"
#include "serial/SerialPort.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

using namespace kinetra;

namespace {

constexpr int kSecond = 1000;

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

struct Window {
    QTemporaryDir noPorts;
    std::unique_ptr<CKinetraDlg> dlg;
    explicit Window(Language language = Language::English) {
        setStartupLanguage(static_cast<int>(language));
        PortRoots roots{noPorts.path().toStdString(), noPorts.path().toStdString()};
        dlg = std::make_unique<CKinetraDlg>(nullptr, nullptr, roots);
        dlg->Create();
        dlg->show();
    }
    template <typename T> T* item(int id) const { return qobject_cast<T*>(dlg->GetDlgItem(id)); }
    QPushButton* find() const { return dlg->findChild<QPushButton*>(QStringLiteral("FindSensor")); }
};

QByteArray iniText(const QString& port, int protocol, const char* model, const char* addr) {
    return QStringLiteral("[Config]\nLANGUAGE=EN\nMODEL=%1\nPROTOCOL=%2\nADDR=%3\nCOM=%4\nBAUD=2\nPARITY=0\n")
        .arg(QString::fromLatin1(model))
        .arg(protocol)
        .arg(QString::fromLatin1(addr), port)
        .toUtf8();
}

// Runs `job` on the modal search dialog once it is open, from within its own loop. A
// timer, not a queued call: the window serves queued calls while it closes its port.
void WithDialog(std::function<void(CFindSensorDlg*)> job) {
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, job] {
        auto* d = qobject_cast<CFindSensorDlg*>(QApplication::activeModalWidget());
        if (!d) return;
        poll->stop();
        poll->deleteLater();
        QPointer<CFindSensorDlg> alive(d);
        job(d);
        if (alive && alive->isVisible()) alive->close(); // a failed check never leaves the dialog open
    });
    poll->start();
}

bool OnlyReadsIn(const QString& log) {
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 3 || fields[1] != "RX") continue;
        const bool read68 =
            fields.size() == 7 && fields[2] == "68" && (fields[5] == "04" || fields[5] == "18");
        const bool readModbus = fields.size() == 10 && (fields[3] == "03" || fields[3] == "04");
        if (!read68 && !readModbus) return false;
    }
    return true;
}

// A machine whose one serial port, /dev/ttyS0 of a tree of the test's own, opens but
// has nothing attached: a pseudo-terminal whose other end never answers.
struct SilentBuiltInPort {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    QTemporaryDir tree;
    std::string dev = tree.filePath(QStringLiteral("dev")).toStdString();
    std::string sys = tree.filePath(QStringLiteral("sys")).toStdString();
    SilentBuiltInPort() {
        grantpt(master);
        unlockpt(master);
        namespace fs = std::filesystem;
        fs::create_directories(dev);
        fs::create_directories(sys + "/ttyS0");
        fs::create_symlink("../../devices/platform/serial8250", sys + "/ttyS0/device");
        Sandbox::write(QString::fromStdString(sys + "/ttyS0/type"), "4\n"); // a 16550A is there
        fs::create_symlink(ptsname(master), dev + "/ttyS0");
    }
    ~SilentBuiltInPort() { close(master); }
    PortRoots roots() const { return PortRoots{sys, dev}; }
};

} // namespace

class FindTest : public QObject {
    Q_OBJECT

    MessageBoxRecorder m_boxes;

private slots:
    void init() { m_boxes.clear(); }

    // The stored settings are wrong (Modbus at 9600; the sensor speaks 68 at 19200):
    // the probe goes unanswered, the window offers a search, Find finds the sensor,
    // and Use makes the window talk to it.
    void findAndUse() {
        QTemporaryDir logs;
        const QString log = logs.filePath(QStringLiteral("sim.log"));
        Sim sim({"--model", "C", "--baud", "19200", "--log", log});
        if (sim.path().isEmpty()) QSKIP("kinetra-sim is not available (KINETRA_SIM)");
        Sandbox sandbox;
        sandbox.writeConfig(iniText(sim.path(), 1, "TX610A", "1"));
        Window w;
        // At start-up the stored port is tried and given up; opened by the operator,
        // its probe goes unanswered and the window offers a search.
        QPushButton* open = w.item<QPushButton>(IDC_OPEN);
        QTRY_COMPARE_WITH_TIMEOUT(open->text(), QStringLiteral("Open"), 5 * kSecond);
        QVERIFY(m_boxes.calls().empty());
        QTest::mouseClick(open, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!m_boxes.calls().empty(), 5 * kSecond);
        const MessageBoxCall offer = m_boxes.calls().front();
        QCOMPARE(offer.text, QString::fromUtf8(scanString(ScanText::OfferText, Language::English)));
        QCOMPARE(offer.type, unsigned{MB_YESNO | MB_ICONQUESTION});

        QPushButton* find = w.find();
        QVERIFY(find != nullptr);
        QCOMPARE(find->text(), QStringLiteral("Find"));
        QCOMPARE(find->accessibleName(), QStringLiteral("Find the sensor"));
        QStringList row;
        bool portHeldByWindow = true;
        WithDialog([&](CFindSensorDlg* d) {
            portHeldByWindow = w.dlg->Acq().portOpen;
            QTRY_VERIFY_WITH_TIMEOUT(!d->Searching(), 20 * kSecond);
            QCOMPARE(d->FoundList()->topLevelItemCount(), 1);
            for (int c = 0; c < d->FoundList()->columnCount(); ++c)
                row << d->FoundList()->topLevelItem(0)->text(c);
            QTest::mouseClick(d->UseButton(), Qt::LeftButton);
        });
        QTest::mouseClick(find, Qt::LeftButton);
        QVERIFY(!portHeldByWindow);
        QCOMPARE(row, (QStringList{sim.path(), "19200", "N", "Vexa_68", "0", "Answer-output",
                                   "TX610C or TX610D"}));

        // Use: the controls hold the sensor's settings and the port is open with them.
        QCOMPARE(w.item<QComboBox>(IDC_BAUD)->currentText(), QStringLiteral("19200"));
        QCOMPARE(w.item<QComboBox>(IDC_PARITY)->currentText(), QStringLiteral("N"));
        QCOMPARE(w.item<QComboBox>(IDC_PROTOCOL)->currentIndex(), 0);
        QCOMPARE(w.item<QComboBox>(IDC_MODEL)->currentText(), QStringLiteral("TX610C"));
        QCOMPARE(w.item<QComboBox>(IDC_ADDR)->currentText(), QStringLiteral("0"));
        QCOMPARE(w.item<QPushButton>(IDC_OPEN)->text(), QStringLiteral("Close"));
        QTRY_VERIFY_WITH_TIMEOUT(
            w.item<QPlainTextEdit>(IDC_TRACE)->toPlainText().contains(QStringLiteral("Rx: 68 30")),
            5 * kSecond);
        // Stored once the sensor answered.
        QTRY_VERIFY_WITH_TIMEOUT(sandbox.readConfig().contains("BAUD=3"), 5 * kSecond);
        const QByteArray stored = sandbox.readConfig();
        QVERIFY2(stored.contains("PROTOCOL=0") && stored.contains("MODEL=TX610C") &&
                     stored.contains("ADDR=0"),
                 stored.constData());
        QCOMPARE(m_boxes.calls().size(), std::size_t{1}); // the offer only: no box after Use
        w.dlg->close();
        QVERIFY(OnlyReadsIn(log));
    }

    // The start-up scan opens the machine's one port, which never answers: the window
    // stays there asking, and offers no search. Opened by the operator, the same
    // silent port brings the offer, once.
    void startupScanOffersNoSearch() {
        Sandbox sandbox;
        SilentBuiltInPort port;
        test::WindowSetup setup;
        setup.config = test::kOfflineConfig; // the stored port is not there: the scan runs
        setup.ports = port.roots();
        setup.clock = test::WindowSetup::Clock::Qt;
        test::TestWindow w(setup);
        auto* open = qobject_cast<QPushButton*>(w.item(IDC_OPEN));
        QVERIFY(w.dlg->Acq().portOpen);
        QCOMPARE(open->text(), QStringLiteral("Close"));
        // The probe is decided (unanswered: the window keeps asking) and no box came.
        QTRY_VERIFY_WITH_TIMEOUT(w.dlg->Protocol().pollingActive.load(), 5 * kSecond);
        QTest::qWait(100); // a posted offer would have opened by now
        QCOMPARE(qobject_cast<QLabel*>(w.item(IDC_MODE_LABEL))->text(), QStringLiteral("Answer-output:"));
        QVERIFY(w.dlg->Acq().portOpen);
        const std::vector<MessageBoxCall> boxes = m_boxes.calls();
        QVERIFY2(boxes.empty(), boxes.empty() ? "" : qPrintable(boxes.front().text));

        QTest::mouseClick(open, Qt::LeftButton); // Close
        QTest::mouseClick(open, Qt::LeftButton); // Open
        QVERIFY(w.dlg->Acq().portOpen);
        QTRY_COMPARE_WITH_TIMEOUT(m_boxes.calls().size(), std::size_t{1}, 5 * kSecond);
        QCOMPARE(m_boxes.calls().front().text,
                 QString::fromUtf8(scanString(ScanText::OfferText, Language::English)));
        w.dlg->close();
    }

    // Cancel ends the scan at once and leaves the port free.
    void cancelFreesThePort() {
        Sim sim({"--silent-after", "0"}); // never answers: the search runs on
        if (sim.path().isEmpty()) QSKIP("kinetra-sim is not available (KINETRA_SIM)");
        Sandbox sandbox;
        sandbox.writeConfig(iniText(QStringLiteral("/nonexistent/tty"), 0, "TX610A", "0"));
        Window w;
        w.item<QComboBox>(IDC_COM)->setEditText(sim.path());
        qint64 cancelTook = -1;
        bool freeAfter = false, searchedBefore = false;
        WithDialog([&](CFindSensorDlg* d) {
            d->FullScanBox()->setChecked(true);
            QTest::mouseClick(d->CancelButton(), Qt::LeftButton);
            QTest::mouseClick(d->SearchButton(), Qt::LeftButton);
            QTRY_VERIFY2_WITH_TIMEOUT(d->ProgressBar()->value() > 20, qPrintable(d->StatusLabel()->text()),
                                      10 * kSecond);
            searchedBefore = d->Searching();
            QElapsedTimer t;
            t.start();
            QTest::mouseClick(d->CancelButton(), Qt::LeftButton);
            cancelTook = t.elapsed();
            const int fd = OpenSerialDevice(sim.path().toStdString());
            freeAfter = fd >= 0;
            if (fd >= 0) CloseSerialDevice(fd);
            QVERIFY(!d->Searching());
            QTRY_VERIFY(d->StatusLabel()->text().contains(QStringLiteral("cancelled")));
            QTest::mouseClick(d->findChildren<QPushButton*>().last(), Qt::LeftButton); // Close
        });
        QTest::mouseClick(w.find(), Qt::LeftButton);
        QVERIFY(searchedBefore);
        QVERIFY2(cancelTook >= 0 && cancelTook < 500, qPrintable(QString::number(cancelTook)));
        QVERIFY(freeAfter);
        QCOMPARE(w.item<QPushButton>(IDC_OPEN)->text(), QStringLiteral("Open"));
    }

    // Both languages: every control of the dialog has a caption or an accessible name.
    void dialogInBothLanguages_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("find");
        QTest::addColumn<QString>("use");
        QTest::newRow("English") << static_cast<int>(Language::English) << "Find"
                                 << "Use";
        QTest::newRow("Chinese") << static_cast<int>(Language::Chinese) << "查找"
                                 << "使用";
    }
    void dialogInBothLanguages() {
        QFETCH(int, language);
        QFETCH(QString, find);
        QFETCH(QString, use);
        Sandbox sandbox;
        sandbox.writeConfig(iniText(QStringLiteral("/nonexistent/tty"), 0, "TX610A", "0"));
        Window w(static_cast<Language>(language));
        QCOMPARE(w.find()->text(), find);
        QVERIFY(!w.find()->accessibleName().isEmpty());
        // Beside Open/Close, on its row.
        const QRect open = w.item<QPushButton>(IDC_OPEN)->geometry(), f = w.find()->geometry();
        QCOMPARE(f.top(), open.top());
        QVERIFY(f.right() < open.left());
        QVERIFY(f.left() > w.item<QComboBox>(IDC_BAUD)->geometry().right());
        QVERIFY(w.find()->fontMetrics().horizontalAdvance(find) < f.width());

        CFindSensorDlg d(w.dlg.get(), static_cast<Language>(language), {});
        QCOMPARE(d.UseButton()->text(), use);
        for (QWidget* c : d.findChildren<QWidget*>()) {
            if (!c->isVisibleTo(&d) || qobject_cast<QAbstractButton*>(c) == nullptr) continue;
            QVERIFY(!qobject_cast<QAbstractButton*>(c)->text().isEmpty());
        }
        QVERIFY(!d.FoundList()->accessibleName().isEmpty());
        QVERIFY(!d.ProgressBar()->accessibleName().isEmpty());
        QVERIFY(!d.StatusLabel()->accessibleName().isEmpty());
    }

    // Pictures for the README: a search that found a polled sensor and a streaming one.
    void pictures() {
        const QString folder = qEnvironmentVariable("KINETRA_SCAN_PICTURES");
        if (folder.isEmpty()) QSKIP("KINETRA_SCAN_PICTURES names no folder");
        Sim polled({"--protocol", "modbus", "--model", "C", "--address", "1", "--baud", "19200"});
        Sim streaming({"--model", "D", "--mode", "auto", "--rate", "100", "--baud", "115200"});
        if (polled.path().isEmpty()) QSKIP("kinetra-sim is not available (KINETRA_SIM)");
        for (Language language : {Language::English, Language::Chinese}) {
            ScanRequest r;
            r.ports = {polled.path().toStdString(), streaming.path().toStdString()};
            CFindSensorDlg d(nullptr, language, r);
            d.show();
            d.StartSearch();
            QTRY_VERIFY_WITH_TIMEOUT(!d.Searching(), 30 * kSecond);
            d.resize(d.sizeHint().expandedTo(QSize(640, 300)));
            QTest::qWait(50);
            const QString name = language == Language::English ? QStringLiteral("find-sensor-en.png")
                                                               : QStringLiteral("find-sensor-zh.png");
            QVERIFY(d.grab().save(folder + QLatin1Char('/') + name));
        }
        // The port group with the Find button, for a look.
        Sandbox sandbox;
        sandbox.writeConfig(iniText(QStringLiteral("/nonexistent/tty"), 0, "TX610A", "0"));
        Window w;
        const QRect group = w.find()->geometry().adjusted(-160, -40, 90, 20);
        QVERIFY(w.dlg->grab(group).save(folder + QStringLiteral("/find-button-en.png")));
    }
};

QTEST_MAIN(FindTest)
#include "find_test.moc"
