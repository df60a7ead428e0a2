/*
 * Reads and edits INI-style profile files while keeping their own layout, comments, key spelling
 * and line endings. ProfileText::load reads a file up to kMaxFileBytes, first renaming an oversize
 * file aside so that it counts as missing. index() records each section header and key line as
 * spans into the raw text, and lookups match names ignoring ASCII case. write() edits a copy of
 * that text, replaces the file through a sibling temporary file renamed over it, and only then
 * adopts and re-indexes the new text. CIniFile and the settings helpers apply this to one fixed
 * section; loadSettings does all its reads and writes through a single loaded document.
 */
#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

namespace kinetra {
namespace {

namespace fs = std::filesystem;

// The UTF-8 byte order mark, which index() skips at the start and which counts as an empty,
// terminated text when a new section is appended.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Trimmed from names and values: blanks, tabs, and a carriage return that a line
// ending of an unusual kind may leave.
constexpr std::string_view kBlanks = " \t\r";

// An all-blank input gives an empty view; for example "  a=b \r" gives "a=b".
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// Only A to Z are folded, so bytes of UTF-8 characters compare exactly.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equality that ignores ASCII case: "Com" matches "COM".
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

bool hasLineBreak(std::string_view s) {
    // The explicit length of 3 keeps the NUL in the set; without it the literal would end at the
    // NUL, and embedded NULs would pass.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "[name]" gives name; anything else nothing.
std::optional<std::string_view> sectionName(std::string_view text) {
    const std::string_view t = trim(text);
    // Text after the closing bracket is ignored, so "[Main] ; note" gives "Main"; "[abc" without a
    // bracket gives nothing, and "[]" gives an empty name.
    if (t.empty() || t.front() != '[') return std::nullopt;
    const auto close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return trim(t.substr(1, close - 1));
}

// Both views point into the profile's text and stay valid only while that text is unchanged.
struct KeyLine {
    std::string_view key;
    std::string_view value;
};

// "key=value" gives both, trimmed; comments (';') and lines without '=' give nothing.
std::optional<KeyLine> keyLine(std::string_view text) {
    const std::string_view t = trim(text);
    // Lines opening with '[' are never key lines, so a header with no closing bracket is neither a
    // section nor a key.
    if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // The split is at the first '=', so "a = b=c" gives key "a" and value "b=c".
    return KeyLine{trim(t.substr(0, eq)), trim(t.substr(eq + 1))};
}

std::string unquote(std::string_view v) {
    // Only one matching pair of outer quotes is stripped: "\"x\"" gives x, while "'x\"" and a lone
    // quote stay as they are.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// A local time stamp for the name of a set-aside file.
std::string timeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    // Fourteen digits, year first; if strftime fails, n is 0 and the stamp is empty.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
    return std::string(buf, n);
}

// Moves a damaged file aside, never over another file. False when it stays.
bool setAside(const std::string& path) {
    const std::string base = path + ".damaged-" + timeStamp();
    // Tries the base name and then base-1 to base-99; after 100 taken names the file stays where
    // it is.
    for (int i = 0; i < 100; ++i) {
        const std::string target = i == 0 ? base : base + "-" + std::to_string(i);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
        // With RENAME_NOREPLACE a target that already exists fails with EEXIST instead of being
        // overwritten, so the next suffix is tried.
        if (errno == EEXIST) continue;
        // EINVAL and ENOSYS mean the flag is not supported and lead to the check-then-rename path;
        // any other error gives up.
        if (errno != EINVAL && errno != ENOSYS) return false;
        // A file system without the no-replace flag: look first, then rename.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        return ::rename(path.c_str(), target.c_str()) == 0;
    }
    return false;
}

// Truncates the file and writes in place; false if opening, writing or flushing fails.
bool writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    return static_cast<bool>(out);
}

// Replaces the file's contents so that a crash half-way never leaves a cut-off
// file: a sibling temporary file takes the new text and is renamed over the old
// one, keeping its permissions. Where no file can be made beside it, the file is
// rewritten in place.
bool replaceContents(const std::string& path, const std::string& bytes, bool existed) {
    std::error_code ec;
    std::string target = path;
    // A symlink is resolved so that the rename replaces the file it points to, not the link; a
    // path that cannot be resolved fails the whole write.
    if (existed && fs::is_symlink(path, ec)) {
        const fs::path resolved = fs::canonical(path, ec);
        if (ec) return false;
        target = resolved.string();
    }
    // The temporary file is made in the target's own directory, so the rename stays within one
    // file system.
    std::string tmp = target + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return writeAll(target, bytes);
    bool ok = true;
    std::size_t done = 0;
    // Short writes advance done and EINTR retries; a zero or failed write marks the whole
    // replacement as failed.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file with owner-only rights, so the final mode is set explicitly below.
    mode_t mode = 0666;
    if (existed) {
        struct stat st {};
        // An existing file keeps all its permission bits, setuid, setgid and sticky included.
        if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    } else {
        // umask can only be read by setting it, so it is set to 0 and at once restored; a new file
        // then gets 0666 less the mask, as a plain create would.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    ok = ok && ::fchmod(fd, mode) == 0;
    // close runs even after an earlier failure, so the descriptor is always released.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    // On any failure the temporary file is removed and the original stays untouched.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

} // namespace

// ---------------------------------------------------------------------------
// ProfileText

bool ProfileText::setAsideIfDamaged(const std::string& path) {
    // Damaged means a regular file larger than kMaxFileBytes; true only when it was actually
    // moved.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size <= kMaxFileBytes) return false;
    return setAside(path);
}

ProfileText ProfileText::load(const std::string& path) {
    ProfileText doc;
    doc.m_path = path;
    // Setting an oversize file aside first makes it read as missing below, so a write starts a
    // fresh file.
    setAsideIfDamaged(path);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) return doc; // missing: a write creates it
    doc.m_exists = true;
    // m_exists is true but m_readable stays false, so write() refuses it.
    if (!fs::is_regular_file(st)) return doc; // a folder, a device: read nothing, write nothing
    std::ifstream in(path, std::ios::binary);
    if (!in) return doc;
    // What it measured and one byte more, to see whether it grew since; then, if
    // it did, on up to one byte past the bound.
    const std::uintmax_t measured = fs::file_size(path, ec);
    // One byte more than measured shows growth: measured 100 reads into 101 bytes; getting all 101
    // means the file grew, and reading continues up to kMaxFileBytes + 1. A failed size query
    // starts from a 1-byte buffer.
    std::string text(static_cast<std::size_t>(std::min<std::uintmax_t>(ec ? 0 : measured, kMaxFileBytes)) + 1,
                     '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == text.size() && got <= kMaxFileBytes) {
        text.resize(kMaxFileBytes + 1);
        in.read(text.data() + got, static_cast<std::streamsize>(text.size() - got));
        got += static_cast<std::size_t>(in.gcount());
    }
    // A read error leaves the document existing but unreadable, which blocks writes.
    if (in.bad()) return doc;
    text.resize(got);
    if (text.size() > kMaxFileBytes) {
        // It grew past the bound since it was measured: damaged all the same.
        in.close();
        // Once it has been moved aside the document counts as missing, so a write creates a new
        // file; if it could not be moved, writes stay blocked.
        if (setAside(path)) doc.m_exists = false;
        return doc;
    }
    doc.m_readable = true;
    doc.m_text = std::move(text);
    doc.index();
    return doc;
}

// Finds every section header and key line. CR, LF and CR LF each end a line.
void ProfileText::index() {
    m_sections.clear();
    // If any CR LF appears, every added line ends in CR LF, otherwise in LF; a file ending lines
    // with CR alone also gets LF.
    m_eol = m_text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::size_t pos = m_text.compare(0, kBom.size(), kBom) == 0 ? kBom.size() : 0;
    while (pos < m_text.size()) {
        std::size_t end = m_text.find_first_of("\r\n", pos);
        std::size_t next;
        if (end == std::string::npos) {
            end = next = m_text.size();
        } else {
            next = end + 1;
            // CR LF is taken as one ending; next equals end only for a final line without an
            // ending.
            if (m_text[end] == '\r' && next < m_text.size() && m_text[next] == '\n') ++next;
        }
        const std::string_view line(m_text.data() + pos, end - pos);
        const Span span{pos, end, next};
        if (const auto name = sectionName(line)) {
            m_sections.push_back(Section{span, std::string(*name), {}});
        } else if (!m_sections.empty() && keyLine(line)) {
            m_sections.back().keys.push_back(span);
        }
        pos = next;
    }
}

// The line without its ending.
std::string_view ProfileText::lineOf(Span s) const {
    return std::string_view(m_text).substr(s.begin, s.end - s.begin);
}

// The first matching header wins; keys under a repeated header of the same name are never found.
const ProfileText::Section* ProfileText::findSection(std::string_view section) const {
    for (const Section& s : m_sections)
        if (sameName(s.name, section)) return &s;
    return nullptr;
}

const ProfileText::Span* ProfileText::findKey(const Section& section, std::string_view key) const {
    for (const Span& k : section.keys)
        if (sameName(keyLine(lineOf(k))->key, key)) return &k;
    return nullptr;
}

std::optional<std::string> ProfileText::value(std::string_view section, std::string_view key) const {
    const Section* s = findSection(trim(section));
    if (!s) return std::nullopt;
    const Span* k = findKey(*s, trim(key));
    if (!k) return std::nullopt;
    // Arguments are trimmed before lookup; a stored value of "\"/dev/ttyUSB0\"" comes back without
    // its quotes.
    return unquote(keyLine(lineOf(*k))->value);
}

std::optional<int> ProfileText::intValue(std::string_view section, std::string_view key) const {
    const auto v = value(section, key);
    if (!v) return std::nullopt;
    return ParseProfileInt(*v);
}

bool ProfileText::write(std::string_view section, std::string_view key, std::string_view value) {
    const std::string_view k = trim(key);
    const std::string_view s = trim(section);
    // The key must already be trimmed and must not start with '[' or ';' or contain '=' or a line
    // break; otherwise the written line would be read back as something else.
    if (k.empty() || k.size() != key.size() || k.front() == '[' || k.front() == ';' ||
        k.find('=') != std::string_view::npos || hasLineBreak(k))
        return false;
    // A ']' in the section name would end the header early.
    if (s.empty() || s.find(']') != std::string_view::npos || hasLineBreak(s) || hasLineBreak(value))
        return false;
    if (m_exists && !m_readable) return false; // never overwrite what could not be read

    // The edit is made on a copy; m_text changes only after the file is written, so a failed write
    // leaves the document matching the disk.
    std::string text = m_text;
    const std::string newLine = std::string(k) + "=" + std::string(value);
    if (const Section* sec = findSection(s)) {
        if (const Span* at = findKey(*sec, k)) {
            // Keep the key as the file spells it, and the line's own ending.
            const std::string line = std::string(keyLine(lineOf(*at))->key) + "=" + std::string(value);
            text.replace(at->begin, at->end - at->begin, line);
        } else {
            // After the last key of the section, so blank lines and comments that
            // lead to the next section stay in front of it.
            const Span after = sec->keys.empty() ? sec->header : sec->keys.back();
            std::string insert = newLine + m_eol;
            // For "[S]\na=1" with no final ending, adding b gives "[S]\na=1\nb=2\n".
            if (after.next == after.end) insert.insert(0, m_eol); // an unterminated last line
            text.insert(after.next, insert);
        }
    } else {
        // A new section goes at the end, after an ending is added to an unterminated last line.
        const bool terminated = text.empty() || text == kBom || text.back() == '\n' || text.back() == '\r';
        if (!terminated) text += m_eol;
        text += "[" + std::string(s) + "]" + m_eol + newLine + m_eol;
    }
    if (!replaceContents(m_path, text, m_exists)) return false;
    m_text = std::move(text);
    m_exists = m_readable = true;
    index();
    return true;
}

std::optional<int> ParseProfileInt(std::string_view s) {
    const std::string_view t = trim(s);
    std::string_view digits = t;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Only an optional sign followed by digits passes: "12abc", "0x10", "+" and "+-5" are
    // rejected.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // '-' is left for from_chars; a value out of int range fails with result_out_of_range and
    // gives nothing.
    const char* from = t.front() == '+' ? t.data() + 1 : t.data(); // from_chars takes no '+'
    int n = 0;
    const auto [end, ec] = std::from_chars(from, t.data() + t.size(), n);
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return n;
}

// ---------------------------------------------------------------------------

std::string readProfileString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view fallback) {
    // Each call loads the file afresh, so a read sees any earlier write.
    auto value = ProfileText::load(path).value(section, key);
    return value ? std::move(*value) : std::string(fallback);
}

int readProfileInt(const std::string& path, std::string_view section, std::string_view key, int fallback) {
    return ProfileText::load(path).intValue(section, key).value_or(fallback);
}

bool writeProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
    // Every write reloads the file first, then edits what is on disk at that moment.
    return ProfileText::load(path).write(section, key, value);
}

// ---------------------------------------------------------------------------

CIniFile::CIniFile(std::string path) : m_strPath(std::move(path)) {}

bool CIniFile::Exists() const {
    // An oversize file is set aside first, so it then counts as missing.
    ProfileText::setAsideIfDamaged(m_strPath);
    std::error_code ec;
    return fs::exists(m_strPath, ec);
}

ProfileText CIniFile::Load() const {
    return ProfileText::load(m_strPath);
}

bool CIniFile::WriteValue(std::string_view key, std::string_view value) const {
    return writeProfileString(m_strPath, kSection, key, value);
}

bool CIniFile::WriteInt(std::string_view key, int n) const {
    return WriteValue(key, std::to_string(n));
}

void CIniFile::ReadValue(std::string_view key, std::string& out, int maxLen) const {
    out = readProfileString(m_strPath, kSection, key, "");
    FitToBuffer(out, maxLen);
}

void CIniFile::FitToBuffer(std::string& out, int maxLen) {
    // maxLen counts a terminating byte, as a C buffer would: maxLen 4 keeps at most 3 bytes, and
    // maxLen 0 or less keeps nothing.
    const std::size_t room = maxLen > 0 ? static_cast<std::size_t>(maxLen - 1) : 0;
    if (out.size() <= room) return;
    std::size_t cut = room;
    // A continuation byte at the cut would split a character, so the cut moves back to its lead
    // byte: keeping 3 bytes of "ab" followed by a three-byte character gives "ab".
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
        --cut; // never leave half a UTF-8 character
    out.resize(cut);
}

int CIniFile::ReadInt(std::string_view key, int fallback) const {
    return readProfileInt(m_strPath, kSection, key, fallback);
}

std::string CIniFile::ReadString(std::string_view key, std::string_view fallback) const {
    return readProfileString(m_strPath, kSection, key, fallback);
}

// ---------------------------------------------------------------------------

namespace {

constexpr unsigned kChineseLanguageId = 0x0804;
constexpr std::size_t kLanguageChars = 3; // the start-up reads at most three characters

int readIndex(const ProfileText& doc, const config::IntKey& key, int count) {
    // A missing or unparseable value gives key.fallback.
    const int n = doc.intValue(CIniFile::kSection, key.name).value_or(key.fallback);
    // With count 3 a stored 5 gives the fallback; a count of zero or less skips the range check.
    if (count > 0 && (n < 0 || n >= count)) return key.fallback;
    return n;
}

// A text key as CIniFile::ReadValue gives it: empty when missing, cut to the
// buffer length of string reads.
std::string readText(const ProfileText& doc, const CIniFile& ini, std::string_view key) {
    // As CIniFile::ReadValue, but read from the already loaded document rather than the file.
    std::string out = doc.value(CIniFile::kSection, key).value_or(std::string());
    CIniFile::FitToBuffer(out, ini.m_nMaxLen);
    return out;
}

} // namespace

int chooseLanguage(const CIniFile& ini, unsigned systemLanguageId) {
    if (ini.Exists()) {
        const std::string value = ini.ReadString(config::kLanguage, config::kLanguageFallback);
        const std::string_view first = std::string_view(value).substr(0, kLanguageChars);
        // Only the stored text's first two characters decide: a match gives 0, anything else 1.
        return first.substr(0, 2) == config::kLanguageChinese ? 0 : 1;
    }
    // Without a file, the system language decides: equal to kChineseLanguageId gives 0, any other
    // value 1.
    return systemLanguageId == kChineseLanguageId ? 0 : 1;
}

bool storeLanguage(const CIniFile& ini, int language) {
    // Never creates the file; false when it is missing.
    if (!ini.Exists()) return false;
    return ini.WriteValue(config::kLanguage,
                          language == 0 ? config::kLanguageChinese : config::kLanguageEnglish);
}

std::string readStoredPort(const CIniFile& ini, std::string_view dev) {
    return readStoredPort(ini.ReadValue(config::kCom), dev);
}

std::string readStoredPort(std::string_view value, std::string_view dev) {
    // An empty value selects the first standard port.
    if (value.empty()) return StandardPortPath(dev, 0);
    // Any value that is not all digits, such as a device path, "+3" or "-1", is returned as it
    // stands.
    if (value.find_first_not_of("0123456789") != std::string::npos) return std::string(value);
    const auto n = ParseProfileInt(value);
    // A number N from 1 up selects standard port index N - 1, so "3" gives index 2; "0" or an
    // overflowing number selects the first port.
    if (!n || *n < 1) return StandardPortPath(dev, 0);
    return StandardPortPath(dev, *n - 1);
}

void storeModel(const CIniFile& ini, std::string_view modelName) {
    // These store helpers drop the write result, so a failed write goes unreported.
    ini.WriteValue(config::kModel, modelName);
}

void storeProtocol(const CIniFile& ini, int protocolIndex) {
    ini.WriteInt(config::kProtocol, protocolIndex);
}

void storeAddress(const CIniFile& ini, std::string_view addr) {
    ini.WriteValue(config::kAddr, addr);
}

void storeLineSettings(const CIniFile& ini, std::string_view devicePath, int baudIndex, int parityIndex) {
    ini.WriteValue(config::kCom, devicePath);
    ini.WriteInt(config::kBaud, baudIndex);
    ini.WriteInt(config::kParity, parityIndex);
}

void storeDataPath(const CIniFile& ini, std::string_view folder) {
    // An empty folder is not stored, so the previous value stays.
    if (!folder.empty()) ini.WriteValue(config::kPath, folder);
}

StoredSettings loadSettings(const CIniFile& ini, const SettingLists& lists, std::string_view currentModel,
                            std::string_view currentDataPath, std::string_view dev) {
    // Each field starts from the current value and is replaced only by what the file provides.
    StoredSettings s;
    s.model = currentModel;
    s.dataPath = currentDataPath;

    // One reading for every key; each write goes to the file at once.
    ProfileText doc = ini.Load();
    const auto write = [&](std::string_view key, std::string_view value) {
        // doc.write writes the file and re-indexes the document, so later reads here see the
        // values just written.
        doc.write(CIniFile::kSection, key, value);
    };
    // A missing file is seeded with every key's value for a new file.
    if (!doc.exists()) {
        write(config::kModel, currentModel);
        write(config::kProtocol, std::to_string(config::kProtocolKey.newFile));
        write(config::kAddr, config::kAddrNewFile);
        write(config::kCom, StandardPortPath(dev, 0));
        write(config::kBaud, std::to_string(config::kBaudKey.newFile));
        write(config::kParity, std::to_string(config::kParityKey.newFile));
        write(config::kPath, currentDataPath);
    }

    // An empty or missing model keeps the current one.
    if (std::string model = readText(doc, ini, config::kModel); !model.empty()) s.model = std::move(model);

    s.protocol = readIndex(doc, config::kProtocolKey, lists.protocolCount);
    // the protocol change stores the entry it selected
    if (doc.value(CIniFile::kSection, config::kProtocol) != std::to_string(s.protocol))
        write(config::kProtocol, std::to_string(s.protocol));

    // The port text is first cut to the string-read buffer length, then mapped as readStoredPort
    // does.
    s.port = readStoredPort(readText(doc, ini, config::kCom), dev);
    s.baud = readIndex(doc, config::kBaudKey, lists.baudCount);
    s.parity = readIndex(doc, config::kParityKey, lists.parityCount);

    s.addr = readText(doc, ini, config::kAddr); // empty when missing: the address box shows nothing

    if (std::string path = readText(doc, ini, config::kPath); !path.empty()) s.dataPath = std::move(path);

    // The index is set only on an exact, case-sensitive name match; otherwise it keeps the value
    // StoredSettings starts with.
    for (std::size_t i = 0; i < lists.modelNames.size(); ++i) {
        if (lists.modelNames[i] == s.model) {
            s.modelIndex = static_cast<int>(i);
            break;
        }
    }
    return s;
}

} // namespace kinetra
