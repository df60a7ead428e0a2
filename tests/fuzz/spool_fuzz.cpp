// The spool on any folder: raw bytes as its cursor and segment, or a good spool
// with bytes flipped, files cut and the cursor moved. Opening never fails for damage
// (only for a foreign layout version), every message read is one that was written,
// in order, an append after recovery is read last, and a second open finds the same
// messages and the same count of lost ones (damage is counted once).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "publish/Spool.h"
#include "tests/fuzz/FuzzFolder.h"
#include "tests/fuzz/FuzzInput.h"

using namespace kinetra;
using kinetra::fuzz::FuzzInput;
using kinetra::fuzz::require;

namespace {

constexpr const char* kTopic = "kinetra/l/s/data";

std::string segmentPath(const std::string& dir, std::uint64_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%016llu.seg", static_cast<unsigned long long>(n));
    return dir + name;
}

std::string payloadOf(std::uint64_t seq) {
    return "p" + std::to_string(seq) + std::string(seq % 29, 'x');
}

SpoolOptions options() {
    SpoolOptions o;
    o.maxBytes = 1 << 20;
    o.segmentBytes = 512;
    o.syncInterval = std::chrono::hours(1);
    return o;
}

std::vector<SpoolMessage> readAll(CSpool& s) {
    std::vector<SpoolMessage> out;
    for (auto m = s.read(s.cursor()); m && out.size() < 10000; m = s.read(m->next))
        out.push_back(std::move(*m));
    return out;
}

void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void damage(const std::string& path, FuzzInput& in) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0) return;
    const std::uint8_t op = in.byte();
    const std::uint64_t at = (static_cast<std::uint64_t>(in.byte()) << 8 | in.byte()) % size;
    const std::uint8_t value = in.byte();
    if (op & 1) {
        std::filesystem::resize_file(path, at, ec);
    } else {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        const char c = static_cast<char>(f.get() ^ (value | 1));
        f.seekp(static_cast<std::streamoff>(at));
        f.put(c);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kinetra::fuzz::FuzzFolder folder("spool");
    const std::string dir = folder.fresh();
    FuzzInput in(data, size);
    const std::uint8_t mode = in.byte();
    std::map<std::uint64_t, std::string> written; // seq -> payload, on kTopic
    if (mode & 1) {
        // Raw: the cursor file, then one segment.
        const std::size_t cursorLen = in.byte() % 48;
        writeFile(dir + "/cursor", in.take(cursorLen));
        writeFile(segmentPath(dir, 1 + (mode >> 4)), in.rest());
    } else {
        const std::uint64_t n = in.byte() % 40 + 1;
        const std::uint64_t acked = in.byte() % (n + 1);
        {
            CSpool s(dir, options());
            for (std::uint64_t i = 1; i <= n; ++i) {
                require(s.append(kTopic, i, payloadOf(i)));
                written[i] = payloadOf(i);
            }
            const auto all = readAll(s);
            require(all.size() == n);
            if (acked > 0) s.acknowledge(all[acked - 1].next);
        }
        std::vector<std::string> files{dir + "/cursor"};
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".seg") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (int k = in.byte() % 4; k > 0; --k)
            damage(files[in.byte() % files.size()], in);
    }

    std::vector<SpoolMessage> first;
    std::uint64_t lost = 0;
    try {
        CSpool s(dir, options());
        first = readAll(s);
        for (std::size_t i = 0; i < first.size(); ++i) {
            const SpoolMessage& m = first[i];
            require(!m.topic.empty() && m.topic.find_first_of("+#") == std::string::npos);
            require(m.at < m.next);
            if (i > 0) require(first[i - 1].next <= m.at);
            if (!(mode & 1)) {
                require(m.topic == kTopic);
                require(written.count(m.seq) && written[m.seq] == m.payload);
                if (i > 0) require(first[i - 1].seq < m.seq);
            }
        }
        lost = s.counts().lost;
        require(s.counts().messages == first.size());
        require(s.append(kTopic, 1'000'000, "after"));
        const auto again = readAll(s);
        require(!again.empty() && again.back().seq == 1'000'000 && again.size() == first.size() + 1);
    } catch (const std::runtime_error& e) {
        // Only a layout version this program does not read may refuse the folder.
        require(std::strstr(e.what(), "layout version") != nullptr);
        return 0;
    }
    CSpool s(dir, options());
    const auto second = readAll(s);
    require(second.size() == first.size() + 1);
    for (std::size_t i = 0; i < first.size(); ++i)
        require(second[i].seq == first[i].seq && second[i].payload == first[i].payload &&
                second[i].topic == first[i].topic);
    require(s.counts().lost == lost);
    return 0;
}
