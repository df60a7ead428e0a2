// The configuration reader and writer on any file: reading never fails, and a
// write that is taken reads back (blanks and one pair of quotes aside) while
// every other key of the file keeps its value.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/IniFile.h"
#include "tests/fuzz/FuzzInput.h"

using namespace kinetra;
using kinetra::fuzz::FuzzInput;
using kinetra::fuzz::require;

namespace {

constexpr std::array<std::string_view, 3> kSections{"Config", "config", "Other"};
constexpr std::array<std::string_view, 10> kKeys{"LANGUAGE", "MODEL",  "PROTOCOL", "ADDR", "COM",
                                                 "BAUD",     "PARITY", "PATH",     "a",    "K"};

// One file per process, in a folder of its own that goes when the process ends.
struct Folder {
    std::string dir;
    Folder() : dir("/tmp/kinetra-config-fuzz-XXXXXX") { require(::mkdtemp(dir.data()) != nullptr); }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const std::string& filePath() {
    static const Folder folder;
    static const std::string path = folder.dir + "/Config.ini";
    return path;
}

// Text up to the next 0x00 byte of the input (or its end).
std::string field(FuzzInput& in) {
    std::string s;
    while (!in.empty()) {
        const char c = static_cast<char>(in.byte());
        if (c == '\0') break;
        s += c;
    }
    return s;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t pick = in.byte();
    const std::string_view section = kSections[pick % kSections.size()];
    const std::string key = (pick & 0x80) ? std::string(kKeys[(pick >> 2) % kKeys.size()]) : field(in);
    const std::string value = field(in);
    const auto text = in.rest();

    const std::string& path = filePath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
    }

    const ProfileText before = ProfileText::load(path);
    ProfileText doc = ProfileText::load(path);
    if (!doc.write(section, key, value)) return 0;

    const ProfileText after = ProfileText::load(path);
    // What is read back is the value without its surrounding blanks and quotes.
    std::string_view expected = value;
    while (!expected.empty() && (expected.front() == ' ' || expected.front() == '\t'))
        expected.remove_prefix(1);
    while (!expected.empty() && (expected.back() == ' ' || expected.back() == '\t'))
        expected.remove_suffix(1);
    if (expected.size() >= 2 && (expected.front() == '"' || expected.front() == '\'') &&
        expected.back() == expected.front())
        expected = expected.substr(1, expected.size() - 2);
    require(after.value(section, key) == std::string(expected));
    require(doc.value(section, key) == after.value(section, key));

    for (std::string_view s : kSections) {
        for (std::string_view k : kKeys) {
            if (sameName(s, section) && sameName(k, key)) continue;
            require(after.value(s, k) == before.value(s, k));
        }
    }
    return 0;
}
