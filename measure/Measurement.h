// The measurement record of the connected sensor, its acceleration history and the
// text form of its values. One instance of MeasurementState lives for the whole
// program; everything here runs on the window's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kinetra {

// One double per value; a frame fills only the fields it carries.
struct MeasurementRecord {
    double xAcc = 0, yAcc = 0, zAcc = 0;
    double xFre = 0, yFre = 0, zFre = 0;
    double xVel = 0, yVel = 0, zVel = 0;
    double xDisp = 0, yDisp = 0, zDisp = 0;
    double xMax = 0, yMax = 0, zMax = 0;
    double xMin = 0, yMin = 0, zMin = 0;
    double xPeakFre = 0, yPeakFre = 0, zPeakFre = 0;
};

enum class AccelUnit { G = 0, Mps2 = 1 };
enum class FrequencySource { Device, Spectrum };

inline constexpr int kAxes = 3;
inline constexpr int kHistoryWindow = 2048;
inline constexpr int kHistoryRing = 2 * kHistoryWindow;

// The 2048 most recent accelerations of each axis lie, oldest first, in slots
// p .. p+2047 of a ring twice that long, so a window is always one contiguous run.
struct AccelHistory {
    std::array<std::array<double, kHistoryRing>, kAxes> ring{};
    int p = 0;
};
// The copy shown while drawing is stopped; it changes only by freezeHistory.
struct FrozenHistory : AccelHistory {};

// Text of every shown and logged value; fixed buffers, so a refresh never allocates.
using ValueString = std::array<char, 40>;
struct ValueText {
    std::array<ValueString, kAxes> acc{};  // "%.6f"
    std::array<ValueString, kAxes> fre{};  // "%.3f", the triple FrequencySource names
    std::array<ValueString, kAxes> vel{};  // "%.6f"
    std::array<ValueString, kAxes> disp{}; // "%.6f"
};

// Where updateMeasurement and the unit switch hand their rows and header lines
// while recording (the CSV data log implements it).
class RecordingSink {
public:
    virtual ~RecordingSink() = default;
    virtual bool recording() const = 0;
    virtual void appendRow(const ValueText& text) = 0;
    virtual void appendHeader(AccelUnit unit) = 0;
};

struct MeasurementState {
    MeasurementRecord record;
    FrequencySource frequencySource = FrequencySource::Device;
    AccelUnit unit = AccelUnit::G;
    AccelHistory history;
    FrozenHistory frozen;
    // The texts of the last record taken. While nothing records, they are formatted
    // only when something shows them (refreshValueTexts), not for every frame.
    mutable ValueText text;
    RecordingSink* sink = nullptr;
    // Records taken since the program started: a view of the history that was drawn
    // or analysed at the same count shows nothing new.
    std::uint64_t records = 0;
    // Where the frame of the last record lay in the block it was read in: its length
    // and the bytes of the block that came after it on the line. A sink that knows
    // when the block was read tells from them when the frame's last byte came.
    std::size_t frameBytes = 0;
    std::size_t bytesAfterFrame = 0;

    MeasurementState(); // formats the texts once from the zero record

    // The values the texts were last formatted from (bit patterns, in ValueText
    // order), so an unchanged value is not formatted again.
    mutable std::array<std::uint64_t, 4 * kAxes> shownBits{};
    // The record the texts are to show, when they have not been formatted from it yet.
    mutable MeasurementRecord textSource;
    mutable bool textsStale = false;
};

// The texts of a record as refreshValueTexts formats them (all twelve, no cache).
void formatValueText(const MeasurementRecord& r, FrequencySource source, ValueText& out);

// Brings the texts up to the last record taken; a reader of text calls it first.
void refreshValueTexts(const MeasurementState& m);

// Writes v as printf's "%.<decimals>f" would in the C locale (0 <= decimals <= 9),
// whatever the process locale, NUL-terminated; returns the length. Never allocates.
// A value too long for the text (beyond 1e30, which no sensor field reaches) is
// written in its shortest form instead.
std::size_t formatFixed(double v, int decimals, ValueString& out);

// Appends the accelerations to the history, refreshes the texts and, while
// recording, queues one row.
void updateMeasurement(MeasurementState& m, MeasurementRecord copy);

// The core of the unit radios: index 0 = g, 1 = m/s2. Sets the unit and, while
// recording, appends the new unit's header. The table and chart steps are the window's.
void setAccelUnit(MeasurementState& m, int index);

void freezeHistory(MeasurementState& m);

// The n most recent samples (1 <= n <= 2048) of one axis, oldest first, read in place.
inline const double* historyWindow(const AccelHistory& h, int axis, int n) {
    return h.ring[static_cast<std::size_t>(axis)].data() + h.p + kHistoryWindow - n;
}

} // namespace kinetra
