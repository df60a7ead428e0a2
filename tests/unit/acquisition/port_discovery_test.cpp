// The port list from a /sys/class/tty tree of the test's own making.
#include "serial/PortDiscovery.h"

#include "AcquisitionFakes.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kinetra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Paths = std::vector<std::string>;

// A sysfs-like tree: sys/<name>/ with or without a `device` link, and dev/ files.
class FakeSys {
public:
    FakeSys() {
        fs::create_directories(sys());
        fs::create_directories(dev());
        fs::create_directories(m_dir.path() + "/devices/port");
    }
    std::string sys() const { return m_dir.path() + "/sys"; }
    std::string dev() const { return m_dir.path() + "/dev"; }
    std::string root() const { return m_dir.path(); }
    PortRoots roots() const { return {sys(), dev()}; }

    // A tty backed by a device (as ttyS*, ttyUSB*) or not (as console, ptmx).
    void addTty(const std::string& name, bool withDevice = true) {
        fs::create_directories(sys() + "/" + name);
        if (withDevice)
            fs::create_directory_symlink(m_dir.path() + "/devices/port", sys() + "/" + name + "/device");
        std::ofstream(dev() + "/" + name).put('\n');
    }

private:
    TempDir m_dir;
};

TEST(PortDiscoveryTest, ListsDeviceBackedTtysInNaturalOrder) {
    FakeSys tree;
    for (const char* name : {"ttyUSB0", "ttyS10", "ttyS2", "ttyACM0", "ttyS0"})
        tree.addTty(name);
    tree.addTty("console", false);
    tree.addTty("tty1", false);

    const std::string d = tree.dev() + "/";
    EXPECT_EQ(ListSystemSerialPorts(tree.roots()),
              (Paths{d + "ttyACM0", d + "ttyS0", d + "ttyS2", d + "ttyS10", d + "ttyUSB0"}));
}

TEST(PortDiscoveryTest, ListHoldsAtMostTwoHundredPorts) {
    FakeSys tree;
    for (int i = 0; i < 205; ++i)
        tree.addTty("ttyS" + std::to_string(i));
    const Paths ports = ListSystemSerialPorts(tree.roots());
    ASSERT_EQ(ports.size(), MaxSerialPortNum);
    EXPECT_EQ(ports.back(), tree.dev() + "/ttyS199");
}

TEST(PortDiscoveryTest, MissingSysFolderGivesAnEmptyListAndTheFallbackNamesFifteenPorts) {
    const PortRoots roots{"/nonexistent/class/tty", "/dev"};
    EXPECT_TRUE(ListSystemSerialPorts(roots).empty());
    const Paths fallback = FallbackPortList(roots);
    ASSERT_EQ(fallback.size(), 15u);
    EXPECT_EQ(fallback.front(), "/dev/ttyS0");
    EXPECT_EQ(fallback.back(), "/dev/ttyS14");
}

// The stored port joins only when it is a character device the list lacks.
TEST(PortDiscoveryTest, StoredPortJoinsWhenItIsACharacterDeviceTheListLacks) {
    FakeSys tree;
    tree.addTty("ttyS0");
    const std::string listed = tree.dev() + "/ttyS0";
    const std::string alias = tree.root() + "/null-link";
    fs::create_symlink("/dev/null", alias);

    struct Case {
        const char* what;
        std::string stored;
        Paths expected;
    } cases[] = {
        {"a character device not listed", "/dev/null", {listed, "/dev/null"}},
        {"a path the list has", listed, {listed}},
        {"a path that does not exist", tree.dev() + "/ttyUSB9", {listed}},
        {"a regular file", tree.root() + "/devices/port", {listed}},
        {"nothing stored", "", {listed}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListSerialPorts(tree.roots(), c.stored), c.expected) << c.what;

    // A link to a listed device names that device: it does not join a second time.
    FakeSys real;
    real.addTty("null");
    const PortRoots devRoots{real.sys(), "/dev"};
    EXPECT_EQ(ListSerialPorts(devRoots, alias), (Paths{"/dev/null"}));
    EXPECT_TRUE(SamePort(alias, "/dev/null"));
}

TEST(PortDiscoveryTest, StoredPortJoinsAnEmptySystemList) {
    FakeSys tree;
    EXPECT_EQ(ListSerialPorts(tree.roots(), "/dev/null"), (Paths{"/dev/null"}));
}

} // namespace
} // namespace kinetra
