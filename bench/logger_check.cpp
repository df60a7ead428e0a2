// kinetra-logger-check: compares the rows kinetra-logger recorded for one sensor with
// the frames kinetra-sim logged, frame by frame (scripts/logger-bench.sh runs it).
//
//   kinetra-logger-check 68|modbus MODEL ADDRESS SIMLOG [CSV...]
//
// Every data frame the simulator sent from ADDRESS ("TX" lines of its log; the 68
// protocol or Modbus read answers) is decoded with the program's own decoders and
// formatted as the data log formats it; the rows of the CSV files, in order, are
// matched to those frames in order by their value texts. A frame between the first
// and the last matched row that has no row of its own is lost.
//
// Prints one line: "sent=S rows=R lost=L unmatched=U" (unmatched: rows that match no
// frame sent after the one before them).
#include "common/SimLogFrames.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace kinetra;

namespace {

using Key = std::vector<std::string>;

Key keyOf(const ValueText& t) {
    Key k;
    for (const auto* group : {&t.acc, &t.vel, &t.disp})
        for (const ValueString& s : *group)
            k.emplace_back(s.data());
    return k;
}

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
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: kinetra-logger-check 68|modbus MODEL ADDRESS SIMLOG [CSV...]\n";
        return 2;
    }
    const bool modbus = std::string(argv[1]) == "modbus";
    const std::string modelName = argv[2];
    const auto it = std::find(kModelNames.begin(), kModelNames.end(), modelName);
    if (it == kModelNames.end()) {
        std::cerr << "unknown model " << modelName << "\n";
        return 2;
    }
    const auto model = static_cast<SensorModel>(it - kModelNames.begin());
    const int address = std::stoi(argv[3]);

    std::vector<Key> frames;
    if (!test::ForEachSentFrame(argv[4], modbus, model, address, [&](double, const MeasurementState& m) {
            frames.push_back(keyOf(m.text));
        })) {
        std::cerr << "cannot read " << argv[4] << "\n";
        return 2;
    }

    // Where each key was sent, in order: a row is looked up, not searched for, so rows
    // that match nothing cost no more than the others.
    const test::SentIndex<std::map<Key, std::vector<std::size_t>>> sentAt(frames);

    std::size_t rows = 0, lost = 0, unmatched = 0, next = 0;
    bool first = true;
    std::string line;
    for (int f = 5; f < argc; ++f) {
        std::ifstream csv(argv[f]);
        if (!csv) {
            std::cerr << "cannot read " << argv[f] << "\n";
            return 2;
        }
        Key key;
        while (std::getline(csv, line)) {
            if (!rowKey(line, key)) continue;
            ++rows;
            const std::size_t at = sentAt.at(key, next);
            if (at == frames.size()) {
                ++unmatched;
                continue;
            }
            if (!first) lost += at - next;
            first = false;
            next = at + 1;
        }
    }
    std::printf("sent=%zu rows=%zu lost=%zu unmatched=%zu\n", frames.size(), rows, lost, unmatched);
    return 0;
}
