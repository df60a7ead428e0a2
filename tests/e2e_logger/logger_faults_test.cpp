// kinetra-logger under the faults a plant meets: each frame of a fast stream keeps
// its own time, a SIGKILL loses no row the logger said it wrote, and a read-only
// data folder is told (path and reason) and heals.
#include "LoggerHarness.h"
#include "common/ReadOnlyFolder.h"

#include <cstdio>
#include <map>
#include <regex>

namespace kinetra::test {
namespace {

constexpr char kStream[] = R"(
[[port]]
path = "{stream}"
baud = 230400
protocol = "68"
  [[port.sensor]]
  name = "s"
  model = "TX610A"
  address = 0
  mode = "stream"
)";

// A row's Time column ("2026-12-17 10:0:0'5 ") in milliseconds of its day.
long long RowMs(const std::string& row) {
    const auto comma = row.rfind(',');
    int y, mo, d, h, mi, s, ms;
    if (comma == std::string::npos ||
        std::sscanf(row.c_str() + comma + 1, "%d-%d-%d %d:%d:%d'%d", &y, &mo, &d, &h, &mi, &s, &ms) != 7)
        return -1;
    return ((h * 60LL + mi) * 60 + s) * 1000 + ms;
}

// The sum over a sensor's status lines of the number after `key` ("s: frames ").
std::size_t Sum(const std::string& status, const std::string& sensor, const std::string& key) {
    std::istringstream in(status);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(key);
        if (line.rfind("<6>" + sensor + ": ", 0) == 0 && at != std::string::npos)
            n += std::stoul(line.substr(at + key.size()));
    }
    return n;
}

TEST_F(LoggerTest, EveryFrameOfA400HzStreamHasItsOwnRisingTime) {
    startSim("stream",
             {"--protocol", "68", "--model", "A", "--mode", "auto", "--rate", "400", "--baud", "230400"});
    writeConfig(Fill(kStream, "{stream}", portOf("stream")));
    startLogger();
    ASSERT_TRUE(waitStatus("<6>s: streaming")) << status();
    ASSERT_TRUE(WaitFor([&] { return rows("s").size() > 1200; }, 20s)) << status();
    logger().signal(SIGTERM);
    EXPECT_EQ(logger().wait(5s), 0) << status();

    // Frames 2.5 ms apart, 0.6 ms of line time each, read some twenty at a time: no
    // time goes back, no three rows share a millisecond (the frames of a block took
    // at least their line time each), and the rows span the time the frames were sent.
    const auto all = rows("s");
    ASSERT_GT(all.size(), 1200u);
    std::map<long long, int> perMs;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const long long t = RowMs(all[i]);
        ASSERT_GE(t, 0) << all[i];
        if (i > 0 && t < RowMs(all[i - 1])) GTEST_SKIP() << "midnight passed";
        ASSERT_LE(++perMs[t], 2) << "row " << i << ": " << all[i];
    }
    const double span = static_cast<double>(RowMs(all.back()) - RowMs(all.front()));
    EXPECT_NEAR(span, 2.5 * static_cast<double>(all.size() - 1), 50.0);
}

TEST_F(LoggerTest, AKillLosesNoRowTheLoggerSaidItWrote) {
    startSim("stream",
             {"--protocol", "68", "--model", "A", "--mode", "auto", "--rate", "400", "--baud", "230400"});
    writeConfig(Fill(kStream, "{stream}", portOf("stream")));
    startLogger();
    ASSERT_TRUE(waitStatus("<6>s: streaming")) << status();
    ASSERT_TRUE(WaitFor([&] { return counted("s", "rows written") >= 800; }, 20s)) << status();

    logger().signal(SIGKILL);
    logger().wait(5s);
    const std::size_t told = counted("s", "rows written");
    const auto all = rows("s");
    EXPECT_GE(all.size(), told) << status();
    // and every row is whole
    for (const std::string& row : all)
        ASSERT_EQ(Count(row, ","), 13u) << row;
}

TEST_F(LoggerTest, AReadOnlyDataFolderIsToldWithItsPathAndReasonAndHeals) {
    ReadOnlyFolder data((dir() / "data").string());
    if (!data.usable()) GTEST_SKIP() << "this machine allows no read-only folder";
    startSim("stream",
             {"--protocol", "68", "--model", "A", "--mode", "auto", "--rate", "200", "--baud", "230400"});
    writeConfig(Fill(kStream, "{stream}", portOf("stream")));
    startLogger();

    const std::string folder = (dir() / "data" / "s").string();
    const std::regex told("<3>s: rows not written to " + folder + "/TX610A_[0-9]+\\.csv: " + data.reason());
    ASSERT_TRUE(WaitFor([&] { return std::regex_search(status(), told); }, 10s)) << status();
    ASSERT_TRUE(WaitFor([&] { return Sum(status(), "s", " s: frames ") >= 400; }, 10s)) << status();
    // while nothing is written, the status lines say so
    EXPECT_EQ(counted("s", "rows written"), 0u) << status();
    EXPECT_NE(status().find("; CSV not written: rows not written to " + folder), std::string::npos)
        << status();

    ASSERT_TRUE(data.heal());
    ASSERT_TRUE(waitStatus("<6>s: rows written into " + folder)) << status();
    EXPECT_NE(status().find(" again; 0 rows were lost meanwhile"), std::string::npos) << status();
    ASSERT_TRUE(WaitFor([&] { return counted("s", "rows written") > 0; }, 10s)) << status();
    logger().signal(SIGTERM);
    EXPECT_EQ(logger().wait(5s), 0) << status();

    // every frame read is a row: those held while the folder refused them too
    const std::size_t rowsNow = rows("s").size();
    EXPECT_EQ(rowsNow, counted("s", "rows written"));
    EXPECT_EQ(rowsNow, Sum(status(), "s", " s: frames ") - counted("s", "checksum errors"));
    EXPECT_EQ(counted("s", "rows not written"), 0u);
}

} // namespace
} // namespace kinetra::test
