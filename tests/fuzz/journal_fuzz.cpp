// The frame journal on any file under any name: recovery never fails, takes only a
// sensor's name, never more records than the file can hold, and a journal started
// for that sensor afterwards moves the file aside instead of writing over it. Frames
// written by the journal come back bit for bit.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "publish/FrameJournal.h"
#include "publish/Spool.h"
#include "tests/fuzz/FuzzFolder.h"
#include "tests/fuzz/FuzzInput.h"

using namespace kinetra;
using kinetra::fuzz::FuzzInput;
using kinetra::fuzz::require;

namespace {

// The test's own sizes for a journal file, used only to count the records a file can hold: 376
// bytes (16 + 2 × 180) count as two records, and 377 bytes count as three, the last one partial.
constexpr std::size_t kHeader = 16, kRecord = 180;

// The low two bits of pick choose the sensor name: a plain one, one holding '+', the empty one, or
// up to 80 input bytes ending at 0x00. In that last case '/' turns into '_', so the name stays a
// single path component inside the folder.
std::string name(FuzzInput& in, std::uint8_t pick) {
    switch (pick % 4) {
    case 0:
        return "pump-1";
    case 1:
        return "a+b";
    case 2:
        return "";
    default: {
        std::string s;
        while (!in.empty() && s.size() < 80) {
            const char c = static_cast<char>(in.byte());
            if (c == '\0') break;
            s += c == '/' ? '_' : c;
        }
        return s;
    }
    }
}

} // namespace

// Each input works in the directory that folder.fresh() returns for it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kinetra::fuzz::FuzzFolder folder("journal");
    const std::string dir = folder.fresh();
    FuzzInput in(data, size);
    const std::uint8_t mode = in.byte();

    // With the top bit of mode set, the input is turned into frames. Otherwise it is turned into a
    // file under a chosen name.
    if (mode & 0x80) {
        // Frames through the journal and back.
        const SensorIdentity id{"", "pump-1", static_cast<SensorModel>(mode % kModelNames.size()),
                                static_cast<AccelUnit>((mode >> 3) & 1)};
        std::vector<TimedFrame> frames;
        {
            CFrameJournal j;
            require(j.open(dir, id));
            // A frame takes 8 bytes of time and the raw bytes of a record, and a shorter tail of
            // the input is dropped. Since records are any bit patterns, NaN included, the
            // comparison below uses memcmp rather than ==.
            while (in.left() >= 8 + sizeof(MeasurementRecord)) {
                TimedFrame f;
                std::memcpy(&f.timeMs, in.take(8).data(), 8);
                std::memcpy(&f.record, in.take(sizeof f.record).data(), sizeof f.record);
                j.append(f);
                frames.push_back(f);
            }
            // The inner block ends the journal's lifetime before recover() reads the folder.
            require(j.write());
        }
        const auto found = CFrameJournal::recover(dir);
        // Only this one sensor's journal was written here, so exactly one journal and no problems
        // are expected.
        require(found.journals.size() == 1 && found.problems.empty());
        const auto& left = found.journals[0];
        require(left.id.model == id.model && left.id.unit == id.unit && left.unreadable == 0);
        require(left.frames.size() == frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            require(left.frames[i].timeMs == frames[i].timeMs &&
                    std::memcmp(&left.frames[i].record, &frames[i].record, sizeof frames[i].record) == 0);
        return 0;
    }

    const std::string sensor = name(in, mode);
    const std::string path = dir + "/" + sensor + ".frames";
    const auto content = in.rest();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return 0; // a name the file system does not take
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    const auto found = CFrameJournal::recover(dir);
    // Each file written must give either a journal or a problem, never both and never neither.
    require(found.journals.size() + found.problems.size() == 1);
    for (const auto& left : found.journals) {
        require(isGoodName(left.id.sensor) && left.id.sensor == sensor);
        require(content.size() >= kHeader);
        // Round up the record count, so a part record at the end counts: with 16 + 180 + 1 bytes,
        // (181 + 179) / 180 = 2, split between frames and unreadable records.
        const std::size_t records = (content.size() - kHeader + kRecord - 1) / kRecord;
        require(left.frames.size() + left.unreadable == records);
    }
    // Opening a journal where a file of that name exists must leave that file's bytes unchanged
    // under the ".1.kept" name.
    if (isGoodName(sensor)) {
        CFrameJournal j;
        std::string note;
        require(j.open(dir, {"", sensor, SensorModel::TX610A, AccelUnit::G}, &note));
        std::ifstream kept(path + ".1.kept", std::ios::binary);
        const std::string back((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
        require(back.size() == content.size() && std::memcmp(back.data(), content.data(), back.size()) == 0);
    }
    return 0;
}
