// kinetra-logger --scan against kinetra-sim: sensors at settings nobody wrote down
// are found and printed as configuration the logger itself accepts, with nothing but
// read requests on the line; a port without a sensor ends with status 1.
#include "LoggerHarness.h"

namespace kinetra::test {
namespace {

// The requests the simulator heard (RX lines of its log), each as its hex bytes.
std::vector<std::vector<std::string>> Heard(const std::string& log) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string t, tag, hex;
        f >> t >> tag;
        if (tag != "RX") continue;
        out.emplace_back();
        while (f >> hex)
            out.back().push_back(hex);
    }
    return out;
}

bool IsRead(const std::vector<std::string>& b) {
    if (b.size() == 5 && b[0] == "68") return b[3] == "04" || b[3] == "18";
    return b.size() == 8 && (b[1] == "03" || b[1] == "04");
}

class ScanTest : public LoggerTest {
protected:
    // kinetra-logger with these arguments, to its end; its exit status.
    int runScan(std::vector<std::string> args) {
        Child scan(KINETRA_LOGGER_PATH, std::move(args), dir() / "scan.out", dir() / "scan.err");
        return scan.wait(240s);
    }
    std::string printed() const { return ReadFile(dir() / "scan.out"); }
    std::string progress() const { return ReadFile(dir() / "scan.err"); }
};

TEST_F(ScanTest, FindsABusAtUnusualAddressesAndPrintsConfigurationTheLoggerTakes) {
    startSim("bus", {"--protocol", "modbus", "--baud", "19200", "--bus", "3:C,9:D,200:A"});
    // The configuration knows the port and its line, not the addresses: they are
    // tried first, and the full scan finds the rest.
    writeConfig("[[port]]\npath = \"" + portOf("bus") +
                "\"\nbaud = 19200\nprotocol = \"modbus03\"\n  [[port.sensor]]\n  name = \"old\"\n  model = "
                "\"TX610C\"\n  address = 1\n");
    ASSERT_EQ(runScan({"--config", (dir() / "logger.toml").string(), "--scan", "--full", portOf("bus")}), 0)
        << progress();

    const std::string out = printed();
    EXPECT_EQ(out.rfind("[[port]]", 0), 0u) << out;
    EXPECT_EQ(out.find("[[port]]", 1), std::string::npos) << "one line setting, one port block:\n" << out;
    for (const char* line : {"baud = 19200", "parity = \"none\"", "address = 3\n", "address = 9\n",
                             "address = 200\n", "model = \"TX610A\"  # TX610A or TX610B"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    EXPECT_EQ(out.find("address = 1\n"), std::string::npos) << out;
    EXPECT_NE(progress().find("3 sensor(s) found"), std::string::npos) << progress();
    // the configuration's line was tried before the first-start one
    const std::string err = progress();
    EXPECT_NE(err.find("19200 8N1: listening"), std::string::npos) << err;
    EXPECT_LT(err.find("19200 8N1: listening"), err.find("9600 8N1: listening")) << err;

    // what it printed is a configuration the logger runs as it stands
    writeConfig(out);
    Child check(KINETRA_LOGGER_PATH, {"--check", "--config", (dir() / "logger.toml").string()},
                dir() / "check.out", dir() / "check.err");
    EXPECT_EQ(check.wait(30s), 0) << ReadFile(dir() / "check.err");

    stopSim("bus");
    const auto heard = Heard(ReadFile(dir() / "bus.log"));
    EXPECT_GT(heard.size(), 200u); // the whole address range was asked
    for (const auto& request : heard)
        ASSERT_TRUE(IsRead(request)) << "the simulator heard something other than a read";
}

TEST_F(ScanTest, AStreamingSensorIsFoundByListening) {
    startSim("stream", {"--protocol", "68", "--model", "D", "--address", "5", "--mode", "auto", "--rate",
                        "50", "--baud", "38400"});
    ASSERT_EQ(runScan({"--config", (dir() / "none.toml").string(), "--scan", portOf("stream")}), 0)
        << progress();
    const std::string out = printed();
    for (const char* line :
         {"baud = 38400", "protocol = \"68\"", "address = 5\n", "mode = \"stream\"  # streams at"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    stopSim("stream");
    for (const auto& request : Heard(ReadFile(dir() / "stream.log")))
        ASSERT_TRUE(IsRead(request)) << "the simulator heard something other than a read";
}

TEST_F(ScanTest, NothingFoundEndsWithStatusOneAndPrintsNothing) {
    // a sensor at an address only a full scan asks
    startSim("far", {"--protocol", "modbus", "--baud", "9600", "--address", "77"});
    ASSERT_EQ(runScan({"--config", (dir() / "none.toml").string(), "--scan", portOf("far")}), 1)
        << progress();
    EXPECT_TRUE(printed().empty()) << printed();
    EXPECT_NE(progress().find("0 sensor(s) found"), std::string::npos) << progress();
    // the named configuration that is not there is said so, and the scan went on
    EXPECT_NE(progress().find("none.toml"), std::string::npos) << progress();
}

TEST_F(ScanTest, ScanOptionsAreCheckedBeforeAnyPortIsOpened) {
    EXPECT_EQ(runScan({"--full"}), 2);
    EXPECT_NE(progress().find("--full goes with --scan"), std::string::npos) << progress();
    EXPECT_EQ(runScan({"--check", "--scan"}), 2);
    EXPECT_EQ(runScan({"/dev/ttyS0"}), 2);
}

} // namespace
} // namespace kinetra::test
