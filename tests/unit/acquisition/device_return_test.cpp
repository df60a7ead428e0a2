// Waiting for a lost device, on a clock the test moves and a device tree of its own
// (its nodes are links to /dev/null, a character device).
#include "bus/DeviceReturn.h"

#include "AcquisitionFakes.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace kinetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DeviceReturn, FindsTheDeviceAtItsPathOrByTheByIdNameItHad) {
    struct Case {
        const char* name;
        bool followed;     // the by-id name was taken while the device was there
        bool pathBack;     // the device is at its path again
        bool byIdBack;     // its by-id name names a device again (another ttyUSB number)
        const char* found; // "path", "byId" or ""
    };
    const Case cases[] = {
        {"back at its path", true, true, true, "path"},
        {"back under another number", true, false, true, "byId"},
        {"still gone", true, false, false, ""},
        {"no by-id name was taken", false, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ByIdTree tree;
        const std::string& usb0 = tree.usb0;
        const std::string& byId = tree.byId;
        DeviceReturn wait(250ms, tree.roots());
        if (c.followed) wait.follow(usb0);
        EXPECT_EQ(wait.byIdName(), c.followed ? byId : "");

        // unplugged: both names go; then what comes back comes back
        fs::remove(usb0);
        fs::remove(byId);
        const auto t0 = DeviceReturn::Time{} + 1000s;
        wait.lookFrom(t0);
        EXPECT_EQ(wait.look(t0, usb0), "");
        if (c.pathBack) fs::create_symlink("/dev/null", usb0);
        if (c.byIdBack) fs::create_symlink("/dev/null", byId);
        const std::string expected = std::string(c.found) == "path"   ? usb0
                                     : std::string(c.found) == "byId" ? byId
                                                                      : "";
        EXPECT_EQ(wait.look(t0 + 250ms, usb0), expected);
    }
}

TEST(DeviceReturn, LooksAtOnceThenAtItsOwnPace) {
    for (auto every : {250ms, 500ms}) { // the window's, the logger's
        DeviceReturn wait(every);
        const auto t0 = DeviceReturn::Time{} + 1000s;
        EXPECT_FALSE(wait.waiting());
        EXPECT_EQ(wait.nextLook(), DeviceReturn::Time::max());
        wait.lookFrom(t0);
        EXPECT_TRUE(wait.waiting());
        EXPECT_EQ(wait.nextLook(), t0);
        (void)wait.look(t0 + 3ms, "/nonexistent/ttyUSB9");
        EXPECT_EQ(wait.nextLook(), t0 + 3ms + every);
        wait.stop();
        EXPECT_EQ(wait.nextLook(), DeviceReturn::Time::max());
    }
}

} // namespace
} // namespace kinetra
