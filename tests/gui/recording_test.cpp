// The data log in the main window: Start/Stop with its texts and the file path in
// its box, a file of its own for each recording, Browse picked and cancelled, the unit
// radios' header lines, closing the window while recording, and the writer's boxes,
// which never hold up the writer or the close.
#include "OffscreenScreen.h"
#include "Sandbox.h"
#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "common/Csv.h"
#include "common/OpenBoxRecorder.h"
#include "common/StepClock.h"
#include "common/TestWindow.h"
#include "measure/Measurement.h"
#include "platform/MessageBox.h"
#include "platform/WindowTimers.h"
#include "record/DataLog.h"
#include "record/FolderPicker.h"
#include "record/KinetraDlgRecord.h"
#include "serial/Acquisition.h"
#include "serial/PortDiscovery.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kinetra;
using namespace std::chrono_literals;

namespace {

const QByteArray kHeaderG =
    "xAcc(g),yAcc(g),zAcc(g),xFre(HZ),yFre(HZ),zFre(HZ),xVel(m/s),yVel(m/s),zVel(m/s),"
    "xDisp(m),yDisp(m),zDisp(m),Output(HZ),Time";
const QByteArray kHeaderMps2 =
    "xAcc(m/s2),yAcc(m/s2),zAcc(m/s2),xFre(HZ),yFre(HZ),zFre(HZ),xVel(m/s),yVel(m/s),"
    "zVel(m/s),xDisp(m),yDisp(m),zDisp(m),Output(HZ),Time";

// An English window in a program folder of its own, its data folder stored under
// PATH, no serial port to find, and the data log on a clock the test sets.
struct Rig {
    Sandbox sandbox;
    test::StepClock clock{{2022, 5, 23, 7, 5, 3, 45}, test::StepClock::Sleeps::Real};
    QString dataFolder = QDir::cleanPath(QDir::current().absoluteFilePath(QStringLiteral("../data")));
    std::unique_ptr<test::TestWindow> window;
    CKinetraDlg* dlg = nullptr;

    explicit Rig(const QString& storedPath = QString()) {
        QDir().mkpath(dataFolder);
        const QString path = storedPath.isEmpty() ? dataFolder : storedPath;
        const QByteArray config =
            "[Config]\r\nLANGUAGE=1\r\nMODEL=TX610A\r\nCOM=/nonexistent/tty\r\nPATH=" + path.toUtf8() +
            "\r\n";
        test::WindowSetup setup;
        setup.config = config.constData();
        setup.waitExposed = false;
        setup.beforeCreate = [this](CKinetraDlg& d) {
            d.m_dataLog = std::make_shared<CWindowDataLog>(&d, clock);
        };
        window = std::make_unique<test::TestWindow>(setup);
        dlg = window->dlg.get();
    }
    ~Rig() { window.reset(); } // the log ends while the folder is still there

    QPushButton* startStop() const { return static_cast<QPushButton*>(dlg->GetDlgItem(IDC_START_STOP)); }
    QString fileBox() const { return static_cast<QLineEdit*>(dlg->GetDlgItem(IDC_DATA_FILE))->text(); }
    QString fileAt(const QString& folder, int second) const {
        return QStringLiteral("%1/TX610A_202205230705%2.csv").arg(folder).arg(second, 2, 10, QChar('0'));
    }
    // One decoded record whose X acceleration is x.
    void row(double x) {
        MeasurementRecord r;
        r.xAcc = x;
        r.yAcc = -0.25;
        r.zAcc = 1;
        updateMeasurement(dlg->Measurement(), r);
    }
    void finish() { dlg->CloseDataLog(); }
};

// The line of row(x) with output rate `rate` at the rig's time with this second,
// without its line end.
QByteArray rowLine(const char* x, const char* rate = "0", int second = 3) {
    return QByteArray(x) +
           ",-0.250000,1.000000,0.000,0.000,0.000,0.000000,0.000000,0.000000,0.000000,0.000000,"
           "0.000000," +
           rate + ",2022-5-23 7:5:" + QByteArray::number(second) + "'45 ";
}

} // namespace

class RecordingTest : public QObject {
    Q_OBJECT

    MessageBoxRecorder m_boxes; // no test waits on a box

private slots:
    void init() { m_boxes.clear(); }

    void startAndStopWriteEveryRowOfEachRecordingToItsOwnFile() {
        Rig rig;
        QCOMPARE(rig.fileBox(), rig.fileAt(rig.dataFolder, 3)); // the first path, under PATH
        QCOMPARE(rig.startStop()->text(), QString("Start"));

        rig.clock.setSecond(4);
        rig.dlg->Acq().m_rateText = "1000"; // the rate shown when the rows arrive
        rig.startStop()->click();
        QCOMPARE(rig.startStop()->text(), QString("Stop"));
        QCOMPARE(rig.fileBox(), rig.fileAt(rig.dataFolder, 4));
        QCOMPARE(QString::fromStdString(g_strDataFile), rig.fileAt(rig.dataFolder, 4));
        rig.row(0.5);
        rig.row(1.5);
        rig.row(2.5);
        rig.startStop()->click();
        QCOMPARE(rig.startStop()->text(), QString("Start"));
        rig.row(9); // not recording: no row

        // Start again at once, long before the writer's next wake-up.
        rig.clock.setSecond(5);
        rig.startStop()->click();
        QCOMPARE(rig.fileBox(), rig.fileAt(rig.dataFolder, 5));
        rig.row(3.5);
        rig.row(4.5);
        rig.startStop()->click();
        rig.finish();

        QCOMPARE(e2e::csvLines(rig.fileAt(rig.dataFolder, 4)),
                 (QList<QByteArray>{kHeaderG, rowLine("0.500000", "1000", 4), rowLine("1.500000", "1000", 4),
                                    rowLine("2.500000", "1000", 4)}));
        QCOMPARE(
            e2e::csvLines(rig.fileAt(rig.dataFolder, 5)),
            (QList<QByteArray>{kHeaderG, rowLine("3.500000", "1000", 5), rowLine("4.500000", "1000", 5)}));
        QCOMPARE(rig.dlg->m_dataLog->sink.rows(), std::size_t{5});
        QVERIFY(m_boxes.calls().empty());
    }

    // Stop and Start within one second: the second recording gets a file of its own
    // ("_2", then "_3"), never the first one's file with a second header.
    void startWithinTheSecondOfTheLastStartGetsAFileOfItsOwn() {
        Rig rig;
        const QString first = rig.fileAt(rig.dataFolder, 3);
        QString stem = first;
        stem.chop(4); // ".csv"
        const QStringList files{first, stem + "_2.csv", stem + "_3.csv"};
        for (int i = 0; i < files.size(); ++i) {
            rig.startStop()->click();
            QCOMPARE(rig.fileBox(), files[i]);
            QCOMPARE(QString::fromStdString(g_strDataFile), files[i]);
            rig.row(i + 0.5);
            rig.startStop()->click();
        }
        rig.finish();
        for (int i = 0; i < files.size(); ++i)
            QCOMPARE(e2e::csvLines(files[i]),
                     (QList<QByteArray>{kHeaderG, rowLine(QByteArray::number(i + 0.5, 'f', 6))}));
        QVERIFY(m_boxes.calls().empty());
    }

    void browseTakesAPickedFolderAndAlwaysANewTimeStamp_data() {
        QTest::addColumn<bool>("picked");
        QTest::newRow("picked") << true;
        QTest::newRow("cancelled") << false;
    }
    void browseTakesAPickedFolderAndAlwaysANewTimeStamp() {
        QFETCH(bool, picked);
        Rig rig;
        const QString other = QDir::cleanPath(QDir::current().absoluteFilePath(QStringLiteral("../other")));
        QDir().mkpath(other);
        FolderPickerStub picker(picked ? other : QString());
        const QString folder = picked ? other : rig.dataFolder;

        rig.clock.setSecond(9);
        static_cast<QPushButton*>(rig.dlg->GetDlgItem(IDC_BROWSE))->click();
        QCOMPARE(picker.titles(), (std::vector<QString>{"Please select the data storage path"}));
        QCOMPARE(rig.fileBox(), rig.fileAt(folder, 9));
        QCOMPARE(QString::fromStdString(g_strDataPath), folder);
        QCOMPARE(rig.sandbox.readConfig().contains("PATH=" + other.toUtf8()), picked);
        QVERIFY(rig.sandbox.readConfig().contains("PATH=" + rig.dataFolder.toUtf8()) != picked);

        // The next recording goes to that folder.
        rig.clock.setSecond(10);
        rig.startStop()->click();
        rig.row(1);
        rig.startStop()->click();
        rig.finish();
        QCOMPARE(e2e::csvLines(rig.fileAt(folder, 10)).size(), 2);
    }

    void theFileNameCarriesTheModelPickedInTheModelList() {
        Rig rig;
        FolderPickerStub picker; // cancelled
        rig.dlg->OnModelChange(2);
        rig.clock.setSecond(30);
        static_cast<QPushButton*>(rig.dlg->GetDlgItem(IDC_BROWSE))->click();
        QCOMPARE(rig.fileBox(), rig.dataFolder + "/TX610C_20220523070530.csv");
    }

    void unitRadiosWhileRecordingPutTheOtherHeaderBetweenRows() {
        Rig rig;
        rig.startStop()->click();
        rig.row(1);
        static_cast<QRadioButton*>(rig.dlg->GetDlgItem(IDC_UNIT_MPS2))->click(); // m/s²
        rig.row(2);
        static_cast<QRadioButton*>(rig.dlg->GetDlgItem(IDC_UNIT_G))->click(); // g
        rig.row(3);
        rig.startStop()->click();
        rig.finish();
        QCOMPARE(e2e::csvLines(rig.fileAt(rig.dataFolder, 3)),
                 (QList<QByteArray>{kHeaderG, rowLine("1.000000"), kHeaderMps2, rowLine("2.000000"), kHeaderG,
                                    rowLine("3.000000")}));

        // A recording started in m/s² begins with its header.
        static_cast<QRadioButton*>(rig.dlg->GetDlgItem(IDC_UNIT_MPS2))->click();
        rig.clock.setSecond(20);
        rig.startStop()->click();
        rig.row(4);
        rig.startStop()->click();
        rig.finish();
        QCOMPARE(e2e::csvLines(rig.fileAt(rig.dataFolder, 20)),
                 (QList<QByteArray>{kHeaderMps2, rowLine("4.000000", "0", 20)}));
    }

    void closingTheWindowWhileRecordingWritesEveryRow() {
        Rig rig;
        rig.startStop()->click();
        for (int i = 0; i < 500; ++i)
            rig.row(i);
        rig.dlg->close();
        const QList<QByteArray> lines = e2e::csvLines(rig.fileAt(rig.dataFolder, 3));
        QCOMPARE(lines.size(), 501);
        QCOMPARE(lines.last(), rowLine("499.000000"));
        QVERIFY(m_boxes.calls().empty());
    }

    void closingTellsHowManyRowsCouldNotBeWritten() {
        // The stored data folder is a plain file: no data file can be made in it.
        const QTemporaryDir scratch;
        const QString notAFolder = scratch.filePath(QStringLiteral("not-a-folder"));
        Sandbox::write(notAFolder, "x");
        {
            Rig rig(notAFolder);
            rig.startStop()->click();
            for (int i = 0; i < 4; ++i)
                rig.row(i);
            rig.dlg->close();
            const std::vector<MessageBoxCall> boxes = m_boxes.calls();
            QCOMPARE(boxes.size(), std::size_t{1});
            QCOMPARE(boxes[0].text,
                     QString("Recording ended.\n4 rows could not be written to the data file."));
            QCOMPARE(boxes[0].owner, rig.dlg);
            QVERIFY(boxes[0].onGuiThread);
        }
        QFile::remove(notAFolder);
        QCOMPARE(m_boxes.calls().size(), std::size_t{1}); // told once, not again when the window goes
    }

    void closingWaitsForAHungWriterOnlySoLong() {
        Rig rig;
        // A data file that blocks whoever opens it for writing, as a hung share would.
        const QByteArray fifo = rig.fileAt(rig.dataFolder, 3).toLocal8Bit();
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        rig.startStop()->click();
        rig.row(1);
        QElapsedTimer closing;
        closing.start();
        rig.dlg->close();
        const qint64 waited = closing.elapsed();
        const qint64 bound = std::chrono::milliseconds(kCloseWriteWait).count();
        QVERIFY2(waited >= bound - 100 && waited < bound + 3000, qPrintable(QString::number(waited)));
        const std::vector<MessageBoxCall> boxes = m_boxes.calls();
        QCOMPARE(boxes.size(), std::size_t{1});
        QCOMPARE(boxes[0].text, QString::fromStdString(closeUnfinishedText(kLanguageEnglish)));

        // Let the writer go, so that it ends before the test's clock does.
        const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        QTRY_VERIFY(!rig.dlg->m_dataLog->log.writerRunning());
        ::close(reader);
    }

    // The writer's boxes with a real box's wait: each stays open for a while, running
    // the window's event loop. A second message posted by the writer's thread while
    // the first box is open returns at once too, and gets a box of its own.
    void theWritersBoxesStayOpenWithoutHoldingTheWriter() {
        Rig rig;
        fixture::OpenBoxRecorder open(300);
        CPostedDataLogNotifier& notifier = rig.dlg->m_dataLog->notifier;
        const auto post = [&](const char* text) {
            return std::async(std::launch::async, [&notifier, text] { notifier.showMessage(text); });
        };
        auto first = post("The path is invalid!!");
        QCOMPARE(first.wait_for(10s), std::future_status::ready);
        std::future<void> second;
        bool secondReturned = false;
        int openWhenPosted = 0;
        QTimer::singleShot(100, [&] { // runs inside the first box
            openWhenPosted = open.openBoxes();
            second = post("Recording ended.");
            secondReturned = second.wait_for(10s) == std::future_status::ready;
        });
        QTRY_COMPARE_WITH_TIMEOUT(open.closedBoxes(), 2, 10000);
        QCOMPARE(openWhenPosted, 1);
        QVERIFY(secondReturned);
        const std::vector<MessageBoxCall> calls = open.calls();
        QCOMPARE(calls.size(), std::size_t{2});
        QCOMPARE(calls[0].text, QString("The path is invalid!!"));
        QCOMPARE(calls[1].text, QString("Recording ended."));
        for (const MessageBoxCall& call : calls) {
            QCOMPARE(call.owner, rig.dlg);
            QVERIFY(call.onGuiThread);
        }
    }

    // Shut-down with a real box's wait: closing the window while recording into a
    // folder that takes no file shows its box during the close; held open, the close
    // still ends, told once.
    void closingWithItsBoxOpenEndsAndTellsOnce() {
        const QTemporaryDir scratch;
        const QString notAFolder = scratch.filePath(QStringLiteral("not-a-folder"));
        Sandbox::write(notAFolder, "x");
        fixture::OpenBoxRecorder open(300);
        {
            Rig rig(notAFolder);
            rig.startStop()->click();
            for (int i = 0; i < 4; ++i)
                rig.row(i);
            QElapsedTimer closing;
            closing.start();
            rig.dlg->close();
            QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
            QCOMPARE(open.closedBoxes(), 1);
            QCOMPARE(open.openBoxes(), 0);
            QCOMPARE(open.calls().size(), std::size_t{1});
            QCOMPARE(open.calls()[0].text,
                     QString("Recording ended.\n4 rows could not be written to the data file."));
        }
        QTest::qWait(0);
        QCOMPARE(open.calls().size(), std::size_t{1}); // not again when the window goes
    }

    // Shut-down with a hung writer and a real box's wait: the close waits for the
    // writer only so long, then its box stays open a while; the close ends after it.
    void closingAHungWriterWithItsBoxOpen() {
        Rig rig;
        fixture::OpenBoxRecorder open(300);
        const QByteArray fifo = rig.fileAt(rig.dataFolder, 3).toLocal8Bit();
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        rig.startStop()->click();
        rig.row(1);
        QElapsedTimer closing;
        closing.start();
        rig.dlg->close();
        const qint64 waited = closing.elapsed();
        const qint64 bound = std::chrono::milliseconds(kCloseWriteWait).count();
        QVERIFY2(waited >= bound + 300 - 100 && waited < bound + 300 + 3000,
                 qPrintable(QString::number(waited)));
        QCOMPARE(open.closedBoxes(), 1);
        QCOMPARE(open.calls().size(), std::size_t{1});
        QCOMPARE(open.calls()[0].text, QString::fromStdString(closeUnfinishedText(kLanguageEnglish)));

        const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        QTRY_VERIFY(!rig.dlg->m_dataLog->log.writerRunning());
        ::close(reader);
    }

    void theWritersMessagesArePostedToTheWindowWithoutWaiting() {
        Rig rig;
        CPostedDataLogNotifier& notifier = rig.dlg->m_dataLog->notifier;
        // The window's thread does not run events here: a box that waited for it would
        // never return.
        auto shown = std::async(std::launch::async, [&] { notifier.showMessage("The path is invalid!!"); });
        QCOMPARE(shown.wait_for(10s), std::future_status::ready);
        QVERIFY(m_boxes.calls().empty());
        QTRY_COMPARE(m_boxes.calls().size(), std::size_t{1});
        const MessageBoxCall box = m_boxes.calls()[0];
        QCOMPARE(box.text, QString("The path is invalid!!"));
        QCOMPARE(box.owner, rig.dlg);
        QCOMPARE(box.title, QString()); // the default caption
        QCOMPARE(box.type, unsigned{MB_OK});
        QVERIFY(box.onGuiThread);
    }
};

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    RecordingTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "recording_test.moc"
