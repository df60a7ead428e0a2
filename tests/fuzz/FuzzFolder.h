// A scratch folder for one fuzz target's files, on /dev/shm where it exists (a
// flush there costs nothing), removed when the process ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tests/fuzz/FuzzInput.h"

namespace kinetra::fuzz {

class FuzzFolder {
public:
    explicit FuzzFolder(const char* name) {
        std::error_code ec;
        const std::string root = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
        m_root = root + "/kinetra-" + name + "-fuzz-XXXXXX";
        require(::mkdtemp(m_root.data()) != nullptr);
    }
    ~FuzzFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    // An empty folder for one run.
    std::string fresh() {
        const std::string dir = m_root + "/run";
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directory(dir, ec);
        return dir;
    }

private:
    std::string m_root;
};

} // namespace kinetra::fuzz
