// The main window as the tests make it: in the program folder the test's Sandbox made
// current, with a start-up language, the configuration text written before it starts,
// on a clock the test steps (or Qt's own timers), listing its serial ports from a tree
// of the test's own - empty unless given, so no test touches the machine's ports and
// only a stored port that exists joins the list - and shown.
#pragma once

#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "gui/Sandbox.h"
#include "platform/WindowTimers.h"
#include "res/ControlIds.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

namespace kinetra::test {

// Settings that keep the template's own state: the 68 protocol's controls and no port
// to open at start-up.
inline constexpr const char* kOfflineConfig = "[Config]\nPROTOCOL=0\nCOM=/nonexistent/tty\n";

struct WindowSetup {
    Language language = Language::English;
    // Written to ../config/Config.ini before the window starts; left as it is when null.
    const char* config = nullptr;
    enum class Clock { Stepped, Qt } clock = Clock::Stepped;
    std::optional<PortRoots> ports; // an empty tree when not given
    std::function<void(CKinetraDlg&)> beforeCreate;
    bool waitExposed = true;
    // The window's timers when given (for example timers that hold its thread up);
    // otherwise the clock above.
    std::function<std::unique_ptr<TimerService>()> makeTimers;
};

class TestWindow {
public:
    QTemporaryDir noPorts; // the empty tree of ports: first made, last gone

    explicit TestWindow(Language language, const char* config = nullptr)
        : TestWindow(setupOf(language, config)) {}
    explicit TestWindow(const WindowSetup& setup) {
        if (setup.config)
            Sandbox::write(QDir::current().absoluteFilePath(QStringLiteral("../config/Config.ini")),
                           setup.config);
        setStartupLanguage(static_cast<int>(setup.language));
        std::unique_ptr<TimerService> clock;
        if (setup.makeTimers) {
            clock = setup.makeTimers();
        } else if (setup.clock == WindowSetup::Clock::Stepped) {
            auto stepped = std::make_unique<ManualTimerService>();
            timers = stepped.get();
            clock = std::move(stepped);
        }
        const std::string empty = noPorts.path().toStdString();
        dlg = std::make_unique<CKinetraDlg>(nullptr, std::move(clock),
                                            setup.ports.value_or(PortRoots{empty, empty}));
        if (setup.beforeCreate) setup.beforeCreate(*dlg);
        dlg->Create();
        dlg->show();
        if (setup.waitExposed && !QTest::qWaitForWindowExposed(dlg.get())) qFatal("window not exposed");
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    QWidget* item(int id) const { return dlg->GetDlgItem(id); }

    static WindowSetup setupOf(Language language, const char* config) {
        WindowSetup setup;
        setup.language = language;
        setup.config = config;
        return setup;
    }

    ManualTimerService* timers = nullptr; // the stepped clock; null on Qt's timers
    std::unique_ptr<CKinetraDlg> dlg;
};

} // namespace kinetra::test
