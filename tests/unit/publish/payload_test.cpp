/*
 * Pins down the exact text that formatData and formatSummary produce in both PayloadFormat values,
 * JSON and Influx line protocol, for data frames and interval summaries. It also covers the
 * escaping helpers and the handling of NaN and infinities. The expected strings fix the field
 * names, the decimals per field, which fields each SensorModel carries and how millisecond times
 * become nanoseconds. Any change to the output format shows up here as a string mismatch.
 */
#include "publish/Payload.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kinetra {
namespace {

// Velocity and displacement are set in the scale the record holds. The JSON test shows them
// converted: 1234e-6 appears as 1.234 mm/s and 123e-7 as 12.3 µm.
MeasurementRecord velocityRecord() {
    MeasurementRecord r;
    r.xAcc = 0.012345;
    r.yAcc = -1.5;
    r.zAcc = 1.000001;
    r.xFre = 50.1f; // device frequencies are single-precision products
    r.yFre = 0;
    r.zFre = 99.9f;
    r.xVel = 1234 * 1e-6;
    r.yVel = -5 * 1e-6;
    r.zVel = 0;
    r.xDisp = 123 * 1e-7;
    r.yDisp = 0;
    r.zDisp = -10 * 1e-6;
    return r;
}

TEST(Payload, JsonDataCarriesEveryFrameWithItsTimeSeqAndUnitsInTheNames) {
    const SensorIdentity id{"press-line-3", "pump-1-de", SensorModel::TX610C, AccelUnit::G};
    // The second frame is a default record, and every one of its fields prints as zero.
    const std::vector<TimedFrame> frames{{1765800000123, velocityRecord()}, {1765800000223, {}}};
    EXPECT_EQ(
        formatData(PayloadFormat::Json, id, 42, frames),
        R"({"logger":"press-line-3","sensor":"pump-1-de","model":"TX610C","seq":42,"frames":[)"
        R"({"time_ms":1765800000123,"x_acc_g":0.012345,"x_fre_hz":50.1,"x_vel_mm_s":1.234,"x_disp_um":12.3,)"
        R"("y_acc_g":-1.500000,"y_fre_hz":0.0,"y_vel_mm_s":-0.005,"y_disp_um":0.0,)"
        R"("z_acc_g":1.000001,"z_fre_hz":99.9,"z_vel_mm_s":0.000,"z_disp_um":-10.0},)"
        R"({"time_ms":1765800000223,"x_acc_g":0.000000,"x_fre_hz":0.0,"x_vel_mm_s":0.000,"x_disp_um":0.0,)"
        R"("y_acc_g":0.000000,"y_fre_hz":0.0,"y_vel_mm_s":0.000,"y_disp_um":0.0,)"
        R"("z_acc_g":0.000000,"z_fre_hz":0.0,"z_vel_mm_s":0.000,"z_disp_um":0.0}]})");
}

TEST(Payload, InfluxDataIsOneLinePerFrameAndAxisWithNanosecondTimes) {
    const SensorIdentity id{"press 3", "fan,1", SensorModel::TX610A, AccelUnit::Mps2};
    MeasurementRecord r;
    r.xAcc = 9.81;
    r.yAcc = -0.5;
    r.zAcc = 0;
    r.xVel = 1; // not a velocity model: never published
    const std::vector<TimedFrame> frames{{1765800000123, r}};
    // Spaces and commas in tag values are backslash-escaped, each axis gets its own line, and the
    // millisecond time gains six zeros to become nanoseconds.
    EXPECT_EQ(formatData(PayloadFormat::Influx, id, 7, frames),
              "kinetra,logger=press\\ 3,sensor=fan\\,1,model=TX610A,axis=x acc_mps2=9.810000,seq=7i "
              "1765800000123000000\n"
              "kinetra,logger=press\\ 3,sensor=fan\\,1,model=TX610A,axis=y acc_mps2=-0.500000,seq=7i "
              "1765800000123000000\n"
              "kinetra,logger=press\\ 3,sensor=fan\\,1,model=TX610A,axis=z acc_mps2=0.000000,seq=7i "
              "1765800000123000000\n");

    // two frames within one millisecond keep their own nanoseconds
    const std::vector<TimedFrame> close{{1765800000123, r, 250'000}, {1765800000123, r, 980'001}};
    const std::string two = formatData(PayloadFormat::Influx, id, 8, close);
    // The third TimedFrame value is added to the nanosecond time: 1765800000123 ms plus 250000 ns
    // gives ...123250000.
    EXPECT_NE(two.find("axis=x acc_mps2=9.810000,seq=8i 1765800000123250000\n"), std::string::npos) << two;
    EXPECT_NE(two.find("axis=x acc_mps2=9.810000,seq=8i 1765800000123980001\n"), std::string::npos) << two;
}

IntervalSummary sampleSummary(bool velocity) {
    IntervalSummary s;
    s.startMs = 1765800000000;
    s.endMs = 1765800001000;
    s.frames = 470;
    // 470.04 is printed with one decimal, as 470.0.
    s.sampleRateHz = 470.04;
    s.velocity = velocity;
    for (int a = 0; a < kAxes; ++a) {
        AxisSummary& x = s.axes[static_cast<std::size_t>(a)];
        x.mean = a;
        x.rms = 0.5;
        x.peak = 0.75;
        x.peakToPeak = 1.5;
        x.crest = 1.5;
        x.dominantHz = 24.5;
        x.velRmsMmPerS = 3.1234;
        x.measuredZone = 2;
        // Zone numbers 1 and 2 print as the letters B and C. The summary-wide zone 2 is the worst
        // of the three axes.
        x.zone = a == 2 ? 2 : 1;
    }
    s.zone = 2;
    return s;
}

TEST(Payload, JsonSummaryHasAnObjectPerAxisAndTheWorstZone) {
    const SensorIdentity id{"l", "s", SensorModel::TX610D, AccelUnit::G};
    EXPECT_EQ(
        formatSummary(PayloadFormat::Json, id, 3, sampleSummary(true)),
        R"({"logger":"l","sensor":"s","model":"TX610D","seq":3,"start_ms":1765800000000,"end_ms":1765800001000,)"
        R"("frames":470,"rate_hz":470.0,"zone":"C","axes":[)"
        R"({"axis":"x","acc_g_mean":0.000000,"acc_g_rms":0.500000,"acc_g_peak":0.750000,"acc_g_p2p":1.500000,)"
        R"("crest":1.500,"dominant_hz":24.500,"vel_rms_mm_s":3.123,"zone":"B","zone_measured":"C"},)"
        R"({"axis":"y","acc_g_mean":1.000000,"acc_g_rms":0.500000,"acc_g_peak":0.750000,"acc_g_p2p":1.500000,)"
        R"("crest":1.500,"dominant_hz":24.500,"vel_rms_mm_s":3.123,"zone":"B","zone_measured":"C"},)"
        R"({"axis":"z","acc_g_mean":2.000000,"acc_g_rms":0.500000,"acc_g_peak":0.750000,"acc_g_p2p":1.500000,)"
        R"("crest":1.500,"dominant_hz":24.500,"vel_rms_mm_s":3.123,"zone":"C","zone_measured":"C"}]})");
}

TEST(Payload, InfluxSummaryOfAnAccelerationModelHasNoVelocityOrZone) {
    const SensorIdentity id{"l", "s", SensorModel::TX610B, AccelUnit::G};
    const std::string out = formatSummary(PayloadFormat::Influx, id, 9, sampleSummary(false));
    EXPECT_EQ(
        out.substr(0, out.find('\n') + 1),
        "kinetra_summary,logger=l,sensor=s,model=TX610B,axis=x acc_g_mean=0.000000,acc_g_rms=0.500000,"
        "acc_g_peak=0.750000,acc_g_p2p=1.500000,crest=1.500,dominant_hz=24.500,frames=470i,rate_hz=470.0,"
        "seq=9i 1765800000000000000\n");
    // There is one line per axis, and neither a field nor a tag mentions zone when velocity is
    // false.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
    EXPECT_EQ(out.find("zone"), std::string::npos);
}

TEST(Payload, NamesAreEscapedForJsonAndInflux) {
    EXPECT_EQ(jsonString("a\"b\\c\n"), R"("a\"b\\c\u000a")");
    // Space, comma, equals sign and backslash each gain a backslash.
    EXPECT_EQ(influxTag("a b,c=d\\"), "a\\ b\\,c\\=d\\\\");
}

TEST(Payload, ValuesThatAreNotNumbersAreNullInJsonAndLeftOutOfLineProtocol) {
    const SensorIdentity id{"l", "s", SensorModel::TX610A, AccelUnit::G};
    MeasurementRecord r;
    r.xAcc = std::numeric_limits<double>::quiet_NaN();
    r.yAcc = std::numeric_limits<double>::infinity();
    r.zAcc = -std::numeric_limits<double>::infinity();
    const std::vector<TimedFrame> frames{{1000, r}};
    // Each non-finite value becomes null. TX610A frames carry only acceleration fields.
    EXPECT_EQ(formatData(PayloadFormat::Json, id, 7, frames),
              R"({"logger":"l","sensor":"s","model":"TX610A","seq":7,"frames":[)"
              R"({"time_ms":1000,"x_acc_g":null,"y_acc_g":null,"z_acc_g":null}]})");
    // Line protocol drops the non-finite field entirely, so each line keeps only seq.
    EXPECT_EQ(formatData(PayloadFormat::Influx, id, 7, frames),
              "kinetra,logger=l,sensor=s,model=TX610A,axis=x seq=7i 1000000000\n"
              "kinetra,logger=l,sensor=s,model=TX610A,axis=y seq=7i 1000000000\n"
              "kinetra,logger=l,sensor=s,model=TX610A,axis=z seq=7i 1000000000\n");

    IntervalSummary sum;
    sum.startMs = 0;
    sum.endMs = 1000;
    sum.frames = 3;
    // Only the x axis's crest is NaN; the other axes keep their default crest.
    sum.axes[0].crest = std::numeric_limits<double>::quiet_NaN();
    const std::string json = formatSummary(PayloadFormat::Json, id, 8, sum);
    EXPECT_NE(json.find(R"("crest":null)"), std::string::npos) << json;
    const std::string influx = formatSummary(PayloadFormat::Influx, id, 8, sum);
    EXPECT_EQ(influx.find("=nan"), std::string::npos) << influx;
    const std::string xLine = influx.substr(0, influx.find('\n'));
    EXPECT_EQ(xLine.find("crest="), std::string::npos) << xLine;
    // The search starts after the x line, so a match here comes from the y or z line.
    EXPECT_NE(influx.find("crest=", xLine.size()), std::string::npos) << "the other axes keep theirs";
}

} // namespace
} // namespace kinetra
