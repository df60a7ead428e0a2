// Window messages and message boxes across threads: a send from another thread runs
// on the window's thread and waits for the result; a post returns at once and runs
// later; a box asked for on any thread is shown on the GUI thread, and the recorder
// answers it without showing anything.
#include "common/OpenBoxRecorder.h"
#include "platform/MessageBox.h"
#include "platform/WindowMessage.h"

#include <QApplication>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

using namespace kinetra;

class MessagesTest : public QObject {
    Q_OBJECT

private slots:
    void sendFromTheWindowThreadIsADirectCall() {
        QObject window;
        QThread* handledOn = nullptr;
        CMessageTarget target(&window, [&](unsigned msg, WPARAM w, LPARAM l) -> LRESULT {
            handledOn = QThread::currentThread();
            return LRESULT(msg) + LRESULT(w) + l;
        });
        // No event loop runs here: a queued call would never return.
        QCOMPARE(target.Send(1124, 2, 3), LRESULT(1129));
        QCOMPARE(handledOn, QThread::currentThread());
    }

    void sendFromAnotherThreadRunsOnTheWindowThreadAndWaits() {
        QObject window;
        std::atomic<bool> handlerDone{false};
        QThread* handledOn = nullptr;
        CMessageTarget target(&window, [&](unsigned msg, WPARAM w, LPARAM) -> LRESULT {
            handledOn = QThread::currentThread();
            // The sender's buffer is only valid until the send returns: read it here.
            const auto* bytes = reinterpret_cast<const unsigned char*>(w);
            handlerDone = true;
            return msg == 1653 ? bytes[0] + bytes[1] : -1;
        });
        std::atomic<LRESULT> result{0};
        std::atomic<bool> doneBeforeReturn{false};
        std::thread sender([&] {
            const unsigned char block[2] = {0x68, 0x04};
            result = target.Send(1653, reinterpret_cast<WPARAM>(block), 0);
            doneBeforeReturn = handlerDone.load();
        });
        QTRY_COMPARE_WITH_TIMEOUT(result.load(), LRESULT(0x6C), 10000);
        sender.join();
        QVERIFY(doneBeforeReturn);
        QCOMPARE(handledOn, QThread::currentThread());
    }

    void postReturnsAtOnceAndRunsLaterInOrder() {
        QObject window;
        std::vector<unsigned> seen;
        CMessageTarget target(&window, [&](unsigned msg, WPARAM, LPARAM) -> LRESULT {
            seen.push_back(msg);
            return 0;
        });
        QVERIFY(target.Post(1127, 0, 0));
        std::thread poster([&] { target.Post(1128, 0, 0); });
        poster.join();
        QVERIFY(seen.empty()); // even from the window's own thread a post is queued
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), std::size_t(2), 10000);
        QCOMPARE(seen, (std::vector<unsigned>{1127, 1128}));
    }

    void messagesToAWindowThatIsGoneAreDropped() {
        auto window = std::make_unique<QObject>();
        int calls = 0;
        CMessageTarget target(window.get(), [&](unsigned, WPARAM, LPARAM) -> LRESULT { return ++calls; });
        window.reset();
        QCOMPARE(target.Send(1124, 0, 0), LRESULT(0));
        QVERIFY(!target.Post(1127, 0, 0));
        std::atomic<LRESULT> fromThread{-1};
        std::thread sender([&] { fromThread = target.Send(1124, 0, 0); });
        sender.join(); // must not wait for a window that no longer exists
        QCOMPARE(fromThread.load(), LRESULT(0));
        QCOMPARE(calls, 0);
    }

    void recorderTakesBoxesFromAnyThreadOnTheGuiThread() {
        MessageBoxRecorder recorder(IDCANCEL);
        QWidget owner;
        QCOMPARE(MessageBox(&owner, "Restart to take effect!!", "Message", MB_OK), int(IDCANCEL));
        std::atomic<int> answer{0};
        std::thread worker([&] {
            answer = MessageBox(nullptr, "Receive Error!", "COM Receive Error", MB_OK | MB_ICONERROR);
        });
        QTRY_COMPARE_WITH_TIMEOUT(answer.load(), int(IDCANCEL), 10000);
        worker.join();
        const auto calls = recorder.calls();
        QCOMPARE(calls.size(), std::size_t(2));
        QCOMPARE(calls[0].owner, &owner);
        QCOMPARE(calls[0].text, QString("Restart to take effect!!"));
        QCOMPARE(calls[0].title, QString("Message"));
        QCOMPARE(calls[1].owner, nullptr);
        QCOMPARE(calls[1].type, unsigned(MB_OK | MB_ICONERROR));
        QVERIFY(calls[0].onGuiThread);
        QVERIFY(calls[1].onGuiThread); // the worker's box went through the GUI thread
        recorder.clear();
        QVERIFY(recorder.calls().empty());
    }

    // A box that stays open serves timers and other boxes meanwhile, as a real one
    // does; its caller goes on only once it is closed. A recorder made while another
    // one lives answers until it ends, and then the older one answers again.
    void openBoxServesTheEventLoopUntilClosed() {
        MessageBoxRecorder outer;
        int timerRuns = 0;
        int nestedAnswer = 0;
        int answer = 0;
        {
            kinetra::fixture::OpenBoxRecorder open(kinetra::fixture::OpenBoxRecorder::kUntilClosed, IDCANCEL);
            QTimer tick;
            QObject::connect(&tick, &QTimer::timeout, [&] { ++timerRuns; });
            tick.start(10);
            QTimer::singleShot(0, [&] {
                // Runs inside the first box's loop: a second box opens over it.
                QTimer::singleShot(0, [&] {
                    const bool ticked = QTest::qWaitFor([&] { return timerRuns >= 3; }, 5000);
                    open.closeAll();
                    QVERIFY(ticked);
                });
                nestedAnswer = MessageBox(nullptr, "second", "Message", MB_OK);
            });
            answer = MessageBox(nullptr, "first", "Message", MB_OK);
            QCOMPARE(open.openBoxes(), 0);
            QCOMPARE(open.closedBoxes(), 2);
            QCOMPARE(open.calls().size(), std::size_t(2));
        }
        QCOMPARE(answer, int(IDCANCEL));
        QCOMPARE(nestedAnswer, int(IDCANCEL));
        QVERIFY(timerRuns >= 3);
        QVERIFY(outer.calls().empty());
        QCOMPARE(MessageBox(nullptr, "third", "Message", MB_OK), int(IDOK));
        QCOMPARE(outer.calls().size(), std::size_t(1));
    }
};

QTEST_MAIN(MessagesTest)
#include "messages_test.moc"
