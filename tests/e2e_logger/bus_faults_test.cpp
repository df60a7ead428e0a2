// kinetra-logger on the bus faults real adapters and sensors bring, against
// kinetra-sim: slaves that need 1.75 ms of quiet before a request at 115200 baud,
// a line that hands every request back, and a sensor asked for registers it lacks.
#include "LoggerHarness.h"

namespace kinetra::test {
namespace {

constexpr char kQuietBus[] = R"(
[[port]]
path = "{bus}"
baud = 115200
protocol = "modbus03"
quiet_ms = 2.5
  [[port.sensor]]
  name = "a"
  model = "TX610C"
  address = 1
  mode = "poll"
  period_ms = 5
  [[port.sensor]]
  name = "b"
  model = "TX610D"
  address = 2
  mode = "poll"
  period_ms = 5
  [[port.sensor]]
  name = "c"
  model = "TX610A"
  address = 3
  mode = "poll"
  period_ms = 5
)";

std::size_t Tagged(const std::string& log, const std::string& tag) {
    return Count(log, " " + tag + " ");
}

// The periods ask more than the line carries: each request follows the last answer
// as soon as the quiet allows, and none may come before the 1.75 ms the slaves need.
TEST_F(LoggerTest, KeepsTheQuietTheSlavesNeedAt115200Baud) {
    startSim("bus", {"--protocol", "modbus", "--baud", "115200", "--bus", "1:C,2:D,3:A", "--min-quiet-ms",
                     "1.75", "--quiet-address", "3:2.5"});
    writeConfig(Fill(kQuietBus, "{bus}", portOf("bus")));
    startLogger();
    ASSERT_TRUE(waitStatus("<6>a: answering"));
    ASSERT_TRUE(WaitFor([&] { return Count(status(), "<6>c: answering, in the last ") >= 3; }, 15s));
    logger().signal(SIGTERM);
    ASSERT_EQ(logger().wait(5s), 0) << status();
    stopSim("bus");

    EXPECT_EQ(Tagged(ReadFile(dir() / "bus.log"), "IGNORE"), 0u) << "requests came too soon after an answer";
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_EQ(counted(name, "timeouts"), 0u) << name << "\n" << status();
        EXPECT_GT(counted(name, "answers"), 100u) << name;
    }
}

constexpr char kEchoPort[] = R"(
[[port]]
path = "{port}"
baud = 19200
protocol = "modbus04"
{echo}
  [[port.sensor]]
  name = "e"
  model = "TX610C"
  address = 5
  mode = "poll"
  period_ms = 20
)";

// Without echo set the logger says what the line does; with it every answer is a row.
TEST_F(LoggerTest, ALineThatEchoesIsNamedAndWithEchoSetEveryAnswerIsARow) {
    startSim("echo", {"--protocol", "modbus", "--model", "C", "--address", "5", "--baud", "19200", "--echo"});
    writeConfig(Fill(Fill(kEchoPort, "{port}", portOf("echo")), "{echo}", ""));
    startLogger();
    ASSERT_TRUE(waitStatus("set echo = true for this port")) << status();
    logger().signal(SIGTERM);
    ASSERT_EQ(logger().wait(5s), 0) << status();
    fs::remove_all(dir() / "data");
    fs::rename(dir() / "logger.err", dir() / "logger-without-echo.err");

    writeConfig(Fill(Fill(kEchoPort, "{port}", portOf("echo")), "{echo}", "echo = true"));
    const std::size_t sentBefore = framesSent("echo");
    startLogger();
    ASSERT_TRUE(waitStatus("<6>e: answering"));
    ASSERT_TRUE(WaitFor([&] { return rows("e").size() > 100; }, 15s));
    logger().signal(SIGTERM);
    ASSERT_EQ(logger().wait(5s), 0) << status();
    stopSim("echo");

    EXPECT_EQ(status().find("set echo = true"), std::string::npos) << status();
    EXPECT_EQ(counted("e", "checksum errors"), 0u);
    EXPECT_EQ(counted("e", "timeouts"), 0u);
    EXPECT_EQ(counted("e", "echo mismatches"), 0u);
    // every answer sent in this run is a row (the last may be cut by the stop)
    const std::size_t sent = framesSent("echo") - sentBefore;
    EXPECT_LE(rows("e").size(), sent);
    EXPECT_GE(rows("e").size() + 1, sent);
}

constexpr char kRefusingPort[] = R"(
[[port]]
path = "{port}"
baud = 9600
protocol = "modbus03"
  [[port.sensor]]
  name = "x"
  model = "TX610C"
  address = 1
  mode = "poll"
  period_ms = 200
)";

// A TX610A asked for the registers of a TX610C answers exception 2: the status names
// it, and no request waits for a timeout.
TEST_F(LoggerTest, AnExceptionAnswerIsNamedAndCostsNoTimeout) {
    startSim("x", {"--protocol", "modbus", "--model", "A", "--exception", "2"});
    writeConfig(Fill(kRefusingPort, "{port}", portOf("x")));
    startLogger();
    ASSERT_TRUE(waitStatus("<4>x: refusing (exception 2: illegal data address)")) << status();
    ASSERT_TRUE(WaitFor(
        [&] {
            return Count(status(), "<6>x: refusing (exception 2: illegal data address), in the last ") >= 2;
        },
        10s));
    logger().signal(SIGTERM);
    ASSERT_EQ(logger().wait(5s), 0) << status();
    stopSim("x");

    EXPECT_EQ(counted("x", "timeouts"), 0u) << status();
    EXPECT_EQ(counted("x", "checksum errors"), 0u) << status();
    EXPECT_GE(counted("x", "exceptions"), 5u) << status();
    EXPECT_TRUE(rows("x").empty());
}

} // namespace
} // namespace kinetra::test
