// The port list from a /sys/class/tty tree of the test's own making.
#include "serial/PortDiscovery.h"

#include "AcquisitionFakes.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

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

    // A standard serial port whose sysfs `type` names its UART (0: none behind it).
    void addUart(const std::string& name, int type) {
        addTty(name);
        std::ofstream(sys() + "/" + name + "/type") << type << '\n';
    }

    // A USB adapter: sys/<name>/device is the port below the adapter's interface,
    // two folders under the USB device that carries the descriptions; byId links
    // to dev/<name>.
    void addUsb(const std::string& name, const std::string& usbDevice, const std::string& manufacturer,
                const std::string& product, const std::string& serial, const std::string& byId) {
        const std::string usb = m_dir.path() + "/devices/usb1/" + usbDevice;
        const std::string port = usb + "/" + usbDevice + ":1.0/" + name;
        fs::create_directories(port);
        std::ofstream(usb + "/manufacturer") << manufacturer << '\n';
        std::ofstream(usb + "/product") << product << '\n';
        if (!serial.empty()) std::ofstream(usb + "/serial") << serial << '\n';
        fs::create_directories(sys() + "/" + name);
        fs::create_directory_symlink(port, sys() + "/" + name + "/device");
        std::ofstream(dev() + "/" + name).put('\n');
        if (!byId.empty()) {
            fs::create_directories(dev() + "/serial/by-id");
            fs::create_symlink("../../" + name, dev() + "/serial/by-id/" + byId);
        }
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

// A PC's kernel makes ttyS ports whether or not a UART is behind them: those with an
// unknown UART type are left out; real UARTs, USB and ACM devices stay, in natural
// order.
TEST(PortDiscoveryTest, PhantomStandardPortsAreLeftOut) {
    FakeSys tree;
    tree.addUart("ttyS0", 4); // a 16550A
    for (const char* name : {"ttyS1", "ttyS2", "ttyS10", "ttyS31"})
        tree.addUart(name, 0);
    tree.addUart("ttyS12", 4);
    tree.addUsb("ttyUSB1", "1-2", "Silicon Labs", "CP2102 USB to UART Bridge Controller", "0001", "");
    tree.addUsb("ttyUSB0", "1-1", "FTDI", "FT232R USB UART", "A10K3XYZ", "");
    tree.addTty("ttyACM0");

    const std::string d = tree.dev() + "/";
    EXPECT_EQ(ListSystemSerialPorts(tree.roots()),
              (Paths{d + "ttyACM0", d + "ttyS0", d + "ttyS12", d + "ttyUSB0", d + "ttyUSB1"}));
    // With only phantoms there is no system port: the fallback list applies. The
    // default stored port /dev/ttyS0, a phantom, does not join the list either, so
    // nothing is opened and polled at start.
    FakeSys bare;
    bare.addUart("ttyS0", 0);
    EXPECT_TRUE(ListSystemSerialPorts(bare.roots()).empty());
    fs::remove(bare.dev() + "/ttyS0");
    fs::create_symlink("/dev/null", bare.dev() + "/ttyS0"); // a character device, as on a PC
    EXPECT_TRUE(ListSerialPorts(bare.roots(), bare.dev() + "/ttyS0").empty());
    const std::string pty = bare.root() + "/pty";
    fs::create_symlink("/dev/null", pty); // with no sysfs entry: joins as before
    EXPECT_EQ(ListSerialPorts(bare.roots(), pty), Paths{pty});
}

// Two adapters are told apart by manufacturer, product, serial number and by-id
// name; a port without a USB device behind it has only its path.
TEST(PortDiscoveryTest, AdaptersAreDescribedFromSysfsAndByIdLinks) {
    FakeSys tree;
    tree.addUsb("ttyUSB0", "1-1", "FTDI", "FT232R USB UART", "A10K3XYZ",
                "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0");
    tree.addUsb("ttyUSB1", "1-2", "FTDI", "FT232R USB UART", "B77Q1ABC",
                "usb-FTDI_FT232R_USB_UART_B77Q1ABC-if00-port0");
    tree.addUsb("ttyUSB2", "1-3", "QinHeng Electronics", "CH340 serial converter", "", "");
    tree.addUart("ttyS0", 4);
    const std::string d = tree.dev() + "/";
    const std::string byId0 = d + "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";

    const PortDescription usb0 = DescribePort(tree.roots(), d + "ttyUSB0");
    EXPECT_EQ(usb0.manufacturer, "FTDI");
    EXPECT_EQ(usb0.product, "FT232R USB UART");
    EXPECT_EQ(usb0.serial, "A10K3XYZ");
    EXPECT_EQ(usb0.byId, byId0);
    EXPECT_EQ(PortDescriptionText(d + "ttyUSB0", usb0),
              d + "ttyUSB0\nFTDI FT232R USB UART\nS/N A10K3XYZ\n" + byId0);
    EXPECT_EQ(PortDescriptionText(d + "ttyUSB1", DescribePort(tree.roots(), d + "ttyUSB1")),
              d + "ttyUSB1\nFTDI FT232R USB UART\nS/N B77Q1ABC\n" + d +
                  "serial/by-id/usb-FTDI_FT232R_USB_UART_B77Q1ABC-if00-port0");
    EXPECT_EQ(PortDescriptionText(d + "ttyUSB2", DescribePort(tree.roots(), d + "ttyUSB2")),
              d + "ttyUSB2\nQinHeng Electronics CH340 serial converter");
    EXPECT_EQ(PortDescriptionText(d + "ttyS0", DescribePort(tree.roots(), d + "ttyS0")), d + "ttyS0");

    // A typed by-id name is described as the device it names.
    const PortDescription typed = DescribePort(tree.roots(), byId0);
    EXPECT_EQ(typed.serial, "A10K3XYZ");
    EXPECT_EQ(PortDescriptionText(byId0, typed), byId0 + "\nFTDI FT232R USB UART\nS/N A10K3XYZ");
    EXPECT_EQ(ByIdName(tree.roots(), d + "ttyUSB2"), "");
}

// Attributes are read without waiting and only a page of each: a FIFO in place of
// an attribute reads as missing, an endless one as its first 4 KiB.
TEST(PortDiscoveryTest, AttributesThatAreNotSmallRegularFilesDoNotHoldTheListUp) {
    FakeSys tree;
    tree.addUsb("ttyUSB0", "1-1", "FTDI", "FT232R USB UART", "A10K3XYZ", "");
    tree.addUart("ttyS0", 4);
    const std::string usb = tree.root() + "/devices/usb1/1-1";
    fs::remove(usb + "/manufacturer");
    ASSERT_EQ(::mkfifo((usb + "/manufacturer").c_str(), 0600), 0);
    std::ofstream(usb + "/product") << std::string(1 << 20, 'P') << '\n';
    fs::remove(tree.sys() + "/ttyS0/type");
    ASSERT_EQ(::mkfifo((tree.sys() + "/ttyS0/type").c_str(), 0600), 0);

    const std::string d = tree.dev() + "/";
    EXPECT_EQ(ListSystemSerialPorts(tree.roots()), (Paths{d + "ttyS0", d + "ttyUSB0"}));
    const PortDescription usb0 = DescribePort(tree.roots(), d + "ttyUSB0");
    EXPECT_EQ(usb0.manufacturer, "");
    EXPECT_EQ(usb0.product, std::string(4096, 'P'));
    EXPECT_EQ(usb0.serial, "A10K3XYZ");
}

} // namespace
} // namespace kinetra
