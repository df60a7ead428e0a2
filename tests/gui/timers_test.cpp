// Window timers by id: one timer per id, a restart of a running id, the single
// dispatcher, and handlers that set and kill timers while a step runs.
#include "platform/WindowTimers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <utility>
#include <vector>

using kinetra::ManualTimerService;
using kinetra::QtTimerService;

class TimersTest : public QObject {
    Q_OBJECT

    // (time, id) of every expiry seen by the dispatcher.
    std::vector<std::pair<long long, int>> m_fired;

    void record(ManualTimerService& timers) {
        m_fired.clear();
        timers.setHandler([this, &timers](int id) { m_fired.emplace_back(timers.now(), id); });
    }

private slots:
    void periodicTimersFireInTimeOrderThroughOneDispatcher() {
        ManualTimerService timers;
        record(timers);
        timers.setTimer(1, 300);
        timers.setTimer(4, 500);
        timers.advance(1000);
        const std::vector<std::pair<long long, int>> expected{
            {300, 1}, {500, 4}, {600, 1}, {900, 1}, {1000, 4}};
        QCOMPARE(m_fired, expected);
        QCOMPARE(timers.now(), 1000);
    }

    void settingARunningIdRestartsItsPeriod() {
        ManualTimerService timers;
        record(timers);
        timers.setTimer(3, 300);
        timers.advance(250);
        timers.setTimer(3, 300); // restarted at 250: next expiry at 550, not 300
        timers.advance(250);
        QVERIFY(m_fired.empty());
        timers.advance(50);
        QCOMPARE(m_fired, (std::vector<std::pair<long long, int>>{{550, 3}}));
        timers.setTimer(3, 1000); // a new period replaces the old one
        QCOMPARE(timers.period(3), 1000);
    }

    void oneShotJobsKillTheirOwnIdAndMayStartOthers() {
        ManualTimerService timers;
        std::vector<std::pair<long long, int>> fired;
        // Like the start-up probe: timer 0 kills itself and starts timer 5 for 200 ms,
        // which kills itself in turn.
        timers.setHandler([&](int id) {
            fired.emplace_back(timers.now(), id);
            if (id == 0) {
                timers.killTimer(0);
                timers.setTimer(5, 200);
            } else if (id == 5) {
                timers.killTimer(5);
            }
        });
        timers.setTimer(0, 300);
        timers.advance(2000);
        QCOMPARE(fired, (std::vector<std::pair<long long, int>>{{300, 0}, {500, 5}}));
        QVERIFY(!timers.isActive(0));
        QVERIFY(!timers.isActive(5));
    }

    void killedTimersDoNotFireAndEqualTimesKeepTheOrderOfSetting() {
        ManualTimerService timers;
        record(timers);
        timers.setTimer(6, 500);
        timers.setTimer(4, 500);
        timers.setTimer(2, 1000);
        timers.killTimer(2);
        timers.killTimer(9); // unknown id: nothing happens
        timers.advance(500);
        QCOMPARE(m_fired, (std::vector<std::pair<long long, int>>{{500, 6}, {500, 4}}));
    }

    void tooShortPeriodsAreRaised() {
        ManualTimerService timers;
        record(timers);
        timers.setTimer(7, 0); // would otherwise fire without end within one step
        timers.advance(30);
        QCOMPARE(m_fired.size(), std::size_t(3));
        QCOMPARE(timers.period(7), ManualTimerService::kMinimumPeriodMs);
    }

    // The real clock: a short timer fires through the dispatcher and stops when killed.
    void qtTimersFireAndStopByIdWithGenerousBounds() {
        QtTimerService timers;
        std::vector<int> fired;
        timers.setHandler([&](int id) {
            fired.push_back(id);
            timers.killTimer(id);
        });
        timers.setTimer(3, 20);
        timers.setTimer(5, 20);
        timers.setTimer(3, 20); // same id again: still one timer
        QVERIFY(timers.isActive(3));
        QTRY_COMPARE_WITH_TIMEOUT(fired.size(), std::size_t(2), 5000);
        std::sort(fired.begin(), fired.end());
        QCOMPARE(fired, (std::vector<int>{3, 5}));
        QVERIFY(!timers.isActive(3));
        QVERIFY(!timers.isActive(5));
    }
};

QTEST_GUILESS_MAIN(TimersTest)
#include "timers_test.moc"
