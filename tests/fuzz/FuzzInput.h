// Reads a fuzzer's input as a stream of choices: single bytes and runs of bytes.
// Past the end it yields zeros and empty runs, so every input is a whole script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kinetra::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_p(data), m_left(size) {}

    bool empty() const { return m_left == 0; }
    std::size_t left() const { return m_left; }

    std::uint8_t byte() {
        if (m_left == 0) return 0;
        --m_left;
        return *m_p++;
    }

    std::span<const std::uint8_t> take(std::size_t n) {
        if (n > m_left) n = m_left;
        const std::span<const std::uint8_t> run(m_p, n);
        m_p += n;
        m_left -= n;
        return run;
    }

    std::span<const std::uint8_t> rest() { return take(m_left); }

private:
    const std::uint8_t* m_p;
    std::size_t m_left;
};

// Stops the run with a finding the fuzzer reports, in every build type.
inline void require(bool holds) {
    if (!holds) __builtin_trap();
}

} // namespace kinetra::fuzz
