// kinetra-soak-check SIMLOG CSV...: compares the rows Kinetra recorded with the
// frames kinetra-sim logged, frame by frame (scripts/soak.sh runs it).
//
// Every data frame the simulator sent (68 protocol, "TX" lines of its log) is decoded
// with the program's own decoders and formatted as the data log formats it; the rows
// of the CSV files, taken in order, are matched to those frames in order by their
// value texts (accelerations, velocities, displacements). Within one file, a frame
// between two matched rows that has no row of its own is lost. Frames before a
// file's first row and after its last one were sent while nothing recorded.
//
// Prints one line: "sent=S data=D rows=R lost=L unmatched=U", unmatched being rows
// that match no frame sent after the one before them.
#include "measure/Measurement.h"
#include "protocol/FrameCodec.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace kinetra;

namespace {

constexpr std::size_t k68Length = 1;
constexpr std::size_t k68Data = 4;
constexpr std::size_t kMatchedFields = 9; // acc, then vel and disp (after the frequencies)
// A row matches a frame at most this many frames after the previous row's.
constexpr std::size_t kSearchWindow = 100000;

using Key = std::vector<std::string>;

std::vector<std::uint8_t> hexBytes(std::istringstream& in) {
    std::vector<std::uint8_t> bytes;
    std::string h;
    while (in >> h)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(h, nullptr, 16)));
    return bytes;
}

Key keyOf(const ValueText& t) {
    Key k;
    for (const auto* group : {&t.acc, &t.vel, &t.disp})
        for (const ValueString& s : *group)
            k.emplace_back(s.data());
    return k;
}

// Columns 0..2 are the accelerations, 3..5 the frequencies, 6..8 velocities, 9..11
// displacements. Header lines (and anything else without numbers) give no key.
bool rowKey(const std::string& line, Key& key) {
    std::vector<std::string> cols;
    std::string col;
    std::istringstream in(line);
    while (std::getline(in, col, ','))
        cols.push_back(col);
    if (cols.size() < 12) return false;
    if (cols[0].empty() || (cols[0][0] != '-' && (cols[0][0] < '0' || cols[0][0] > '9'))) return false;
    key.clear();
    for (std::size_t c : {0, 1, 2, 6, 7, 8, 9, 10, 11})
        key.push_back(cols[c]);
    return key.size() == kMatchedFields;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: kinetra-soak-check SIMLOG [CSV...]\n";
        return 2;
    }
    std::ifstream log(argv[1]);
    if (!log) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    std::size_t sent = 0;
    std::vector<Key> frames;
    MeasurementState m;
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream in(line);
        std::string stamp, tag;
        if (!(in >> stamp >> tag) || tag != "TX") continue;
        ++sent;
        const std::vector<std::uint8_t> b = hexBytes(in);
        if (b.size() <= k68Data || b[0] != 0x68) continue;
        const auto form = Form68(b[k68Length]);
        if (!form || b.size() < k68Data + form->bytesNeeded()) continue;
        DecodePayload(*form, b.data() + k68Data, AccelUnit::G, m.record, m.frequencySource);
        updateMeasurement(m, m.record);
        refreshValueTexts(m);
        frames.push_back(keyOf(m.text));
    }

    std::size_t rows = 0, lost = 0, unmatched = 0;
    std::size_t next = 0; // the first frame a row may still match
    for (int f = 2; f < argc; ++f) {
        std::ifstream csv(argv[f]);
        if (!csv) {
            std::cerr << "cannot read " << argv[f] << "\n";
            return 2;
        }
        bool first = true;
        Key key;
        while (std::getline(csv, line)) {
            if (!rowKey(line, key)) continue;
            ++rows;
            std::size_t at = next;
            const std::size_t end = std::min(frames.size(), next + kSearchWindow);
            while (at < end && frames[at] != key)
                ++at;
            if (at == end) {
                ++unmatched;
                continue;
            }
            if (!first) lost += at - next;
            first = false;
            next = at + 1;
        }
    }
    std::printf("sent=%zu data=%zu rows=%zu lost=%zu unmatched=%zu\n", sent, frames.size(), rows, lost,
                unmatched);
    return 0;
}
