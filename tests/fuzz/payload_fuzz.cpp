// The data and summary payloads of any names and any values (NaN and infinity
// included): JSON that parses, with null where a value is not a number; line
// protocol of one line per frame and axis with no such value in a field.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "publish/Payload.h"
#include "tests/fuzz/FuzzInput.h"

using namespace kinetra;
using kinetra::fuzz::FuzzInput;
using kinetra::fuzz::require;

namespace {

// A small JSON checker: whether `s` is one JSON value and nothing else.
class Json {
public:
    // Only structure is checked: one value, blanks around it, and containers nested at most 16
    // levels deep.
    explicit Json(std::string_view s) : m_s(s) {}
    bool valid() {
        space();
        if (!value(0)) return false;
        space();
        return m_at == m_s.size();
    }

private:
    // '\0' marks the end of the text. A real '\0' byte also fails every branch, since no value
    // starts with it and number() wants a digit.
    char peek() const { return m_at < m_s.size() ? m_s[m_at] : '\0'; }
    void space() {
        while (m_at < m_s.size() &&
               (m_s[m_at] == ' ' || m_s[m_at] == '\n' || m_s[m_at] == '\t' || m_s[m_at] == '\r'))
            ++m_at;
    }
    bool word(std::string_view w) {
        if (m_s.substr(m_at, w.size()) != w) return false;
        m_at += w.size();
        return true;
    }
    bool string() {
        if (peek() != '"') return false;
        for (++m_at; m_at < m_s.size(); ++m_at) {
            const auto c = static_cast<unsigned char>(m_s[m_at]);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                const char e = m_at + 1 < m_s.size() ? m_s[m_at + 1] : '\0';
                if (e == 'u') {
                    for (int i = 2; i < 6; ++i)
                        if (m_at + i >= m_s.size() ||
                            !std::isxdigit(static_cast<unsigned char>(m_s[m_at + i])))
                            return false;
                    m_at += 5;
                } else if (std::strchr("\"\\/bfnrt", e) && e) {
                    ++m_at;
                } else {
                    return false;
                }
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    // This follows the JSON number grammar. "-0.5e+3" is taken whole. "01" stops after the 0, so
    // valid() then fails on the leftover "1". "nan", ".5" and "1." fail on the digit checks.
    bool number() {
        const std::size_t start = m_at;
        if (peek() == '-') ++m_at;
        if (peek() == '0') {
            ++m_at;
        } else {
            if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
            while (std::isdigit(static_cast<unsigned char>(peek())))
                ++m_at;
        }
        if (peek() == '.') {
            ++m_at;
            if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
            while (std::isdigit(static_cast<unsigned char>(peek())))
                ++m_at;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-') ++m_at;
            if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
            while (std::isdigit(static_cast<unsigned char>(peek())))
                ++m_at;
        }
        return m_at > start;
    }
    // After a comma another value must follow, so "[1,]" fails when number() meets ']'. In an
    // object each member needs a string key and a colon.
    bool value(int depth) {
        if (depth > 16) return false;
        space();
        const char c = peek();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++m_at;
            space();
            if (peek() == close) {
                ++m_at;
                return true;
            }
            for (;;) {
                space();
                if (c == '{') {
                    if (!string()) return false;
                    space();
                    if (peek() != ':') return false;
                    ++m_at;
                }
                if (!value(depth + 1)) return false;
                space();
                if (peek() == ',') {
                    ++m_at;
                    continue;
                }
                if (peek() != close) return false;
                ++m_at;
                return true;
            }
        }
        if (c == '"') return string();
        if (c == 't') return word("true");
        if (c == 'f') return word("false");
        if (c == 'n') return word("null");
        return number();
    }

    std::string_view m_s;
    std::size_t m_at = 0;
};

// Up to 64 bytes, ending at 0x00 or at the end of the input.
std::string text(FuzzInput& in) {
    std::string s;
    while (!in.empty() && s.size() < 64) {
        const char c = static_cast<char>(in.byte());
        if (c == '\0') break;
        s += c;
    }
    return s;
}

// pick % 8 chooses the value: 0 gives NaN, 1 gives infinity signed by bit 3, 2 gives zero, and 3
// to 7 give eight raw bytes. memcpy copies b.size() bytes, so if take yields fewer, the rest of v
// stays zero.
double number(FuzzInput& in) {
    const std::uint8_t pick = in.byte();
    switch (pick % 8) {
    case 0:
        return std::nan("");
    case 1:
        return (pick & 8) ? INFINITY : -INFINITY;
    case 2:
        return 0;
    default: {
        double v = 0;
        const auto b = in.take(sizeof v);
        std::memcpy(&v, b.data(), b.size());
        return v;
    }
    }
}

// Looks for nan or inf right where a field or member value starts, after '=' or ':'. "x=nan"
// fails, while "x=null" passes.
bool noBareNonNumber(const std::string& s) {
    for (const char* bad : {"=nan", "=-nan", "=inf", "=-inf", ":nan", ":-nan", ":inf", ":-inf"})
        if (s.find(bad) != std::string::npos) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t pick = in.byte();
    SensorIdentity id;
    id.model = static_cast<SensorModel>(pick % kModelNames.size());
    id.unit = static_cast<AccelUnit>((pick >> 3) & 1);
    id.logger = text(in);
    id.sensor = text(in);
    std::vector<TimedFrame> frames;
    // At most 64 frames, each with a time byte and twelve values.
    while (!in.empty() && frames.size() < 64) {
        TimedFrame f;
        // Frame times are a byte times 1000003, so they range from 0 to 255000765 ms.
        f.timeMs = static_cast<std::int64_t>(in.byte()) * 1000003;
        for (double* v : {&f.record.xAcc, &f.record.yAcc, &f.record.zAcc, &f.record.xFre, &f.record.yFre,
                          &f.record.zFre, &f.record.xVel, &f.record.yVel, &f.record.zVel, &f.record.xDisp,
                          &f.record.yDisp, &f.record.zDisp})
            *v = number(in);
        frames.push_back(f);
    }
    // No frames means nothing to format.
    if (frames.empty()) return 0;
    const std::string json = formatData(PayloadFormat::Json, id, 1, frames);
    require(Json(json).valid()); // a bare nan or inf is no JSON value
    const std::string lines = formatData(PayloadFormat::Influx, id, 1, frames);
    // Names of plain letters, so a field is all that can say nan or inf.
    SensorIdentity plain = id;
    plain.logger = "l";
    plain.sensor = "s";
    require(noBareNonNumber(formatData(PayloadFormat::Influx, plain, 1, frames)));
    // There is one line per frame and axis, so 3 frames give at least 3 × kAxes newlines.
    require(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) >= frames.size() * kAxes);

    IntervalSummary s;
    s.frames = static_cast<std::uint32_t>(frames.size());
    s.sampleRateHz = 400;
    s.velocity = IsVelocityModel(id.model);
    for (std::size_t a = 0; a < kAxes; ++a) {
        // Axis a takes the values of frame a % frames.size(), so with one frame every axis shares
        // that frame's values.
        const MeasurementRecord& r = frames[a % frames.size()].record;
        s.axes[a] = {r.xAcc, r.yAcc, r.zAcc, r.xFre, r.yFre, r.zFre, r.xVel, static_cast<int>(a % 4), 3};
    }
    // The summary goes through the same JSON check as the data payload.
    const std::string summary = formatSummary(PayloadFormat::Json, id, 2, s);
    require(Json(summary).valid());
    require(noBareNonNumber(formatSummary(PayloadFormat::Influx, plain, 2, s)));
    return 0;
}
