// kinetra-logger --scan: progress on one stream, and the sensors found as blocks of
// the logger's configuration that read back as the sensors found.
#include "FakeScanLine.h"
#include "scan/ScanCommand.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sstream>

namespace kinetra::test {
namespace {

// Two Modbus sensors share one bus at 19200 baud even parity, and a 68 sensor streams unasked at
// 200 Hz on a second port, so both a polled bus and a streaming line must come out as config
// blocks.
TEST(ScanCommand, PrintsReadyToPasteBlocksAndExitsZeroWhenFound) {
    FakeScanLine line;
    FakeSensor streaming = Sensor(sim::Protocol::Vexa68, sim::Model::D, 3, 115200);
    streaming.options.mode = sim::OutputMode::Auto;
    streaming.options.rateHz = 200;
    line.addPort("/dev/ttyUSB0", {Sensor(sim::Protocol::Modbus, sim::Model::C, 1, 19200, sim::Parity::Even),
                                  Sensor(sim::Protocol::Modbus, sim::Model::A, 9, 19200, sim::Parity::Even)});
    line.addPort("/dev/ttyUSB1", {streaming});
    std::ostringstream out, err;
    // The found sensors are expected as TOML on out and the progress lines on err; a status of 0
    // means at least one sensor was found.
    const int status = RunScanCommand(line, {"/dev/ttyUSB0", "/dev/ttyUSB1"}, true, {}, out, err);
    EXPECT_EQ(status, 0);
    // The progress line spells the line setting as data bits, parity letter and stop bits, so
    // 19200 even parity reads "19200 8E1".
    EXPECT_NE(err.str().find("found: /dev/ttyUSB0 19200 8E1 Modbus03 address 9"), std::string::npos)
        << err.str();

    // out must parse as TOML on its own, ready to paste; each port with sensors becomes one
    // element of the "port" array, in the order the ports were given.
    const toml::table config = toml::parse(out.str());
    const toml::array* ports = config["port"].as_array();
    ASSERT_NE(ports, nullptr) << out.str();
    ASSERT_EQ(ports->size(), 2u) << out.str();
    const toml::table& bus = *ports->get(0)->as_table();
    EXPECT_EQ(bus["path"].value_or(std::string()), "/dev/ttyUSB0");
    EXPECT_EQ(bus["baud"].value_or(0), 19200);
    EXPECT_EQ(bus["parity"].value_or(std::string()), "even");
    EXPECT_EQ(bus["protocol"].value_or(std::string()), "modbus03");
    const toml::array* sensors = bus["sensor"].as_array();
    ASSERT_NE(sensors, nullptr);
    ASSERT_EQ(sensors->size(), 2u);
    const toml::table& first = *sensors->get(0)->as_table();
    EXPECT_EQ(first["address"].value_or(0), 1);
    EXPECT_EQ(first["model"].value_or(std::string()), "TX610C");
    EXPECT_EQ(first["mode"].value_or(std::string()), "poll");
    // The default name joins the last part of the port path with the address, so /dev/ttyUSB0 and
    // address 1 give "ttyUSB0-1".
    EXPECT_EQ(first["name"].value_or(std::string()), "ttyUSB0-1");
    EXPECT_EQ((*sensors->get(1)->as_table())["address"].value_or(0), 9);

    const toml::table& own = *ports->get(1)->as_table();
    // The 68 protocol is written as the string "68", unlike the Modbus name "modbus03".
    EXPECT_EQ(own["protocol"].value_or(std::string()), "68");
    EXPECT_EQ(own["baud"].value_or(0), 115200);
    const toml::table& s = *own["sensor"].as_array()->get(0)->as_table();
    EXPECT_EQ(s["mode"].value_or(std::string()), "stream");
    EXPECT_EQ(s["address"].value_or(0), 3);
}

// /dev/ttyUSB9 was never added to the fake line, so it stands for a missing port next to an empty
// one; finding nothing gives status 1 and leaves out empty, so nothing pastes by mistake.
TEST(ScanCommand, ExitsOneWhenNothingIsFound) {
    FakeScanLine line;
    line.addPort("/dev/ttyUSB0", {});
    std::ostringstream out, err;
    EXPECT_EQ(RunScanCommand(line, {"/dev/ttyUSB0", "/dev/ttyUSB9"}, false, {}, out, err), 1);
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find("0 sensor(s) found"), std::string::npos) << err.str();
}

} // namespace
} // namespace kinetra::test
