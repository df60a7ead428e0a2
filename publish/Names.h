// Names of sensors and of the logger: a CSV folder, a journal file and an MQTT topic
// level each. The configuration and the names read back from disk obey the same rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kinetra {

inline constexpr std::size_t kMaxNameChars = 64;

// Why `name` cannot be a sensor's or the logger's name ("" when it can): letters and
// digits of any script, - and _, as UTF-8, at most kMaxNameChars characters and a
// folder name's bytes.
std::string NameProblem(const std::string& name);
// `name` in lower case, for names that must differ in more than case.
std::string FoldCase(const std::string& name);
// A name from the configuration or from disk that may become a folder, a file name,
// a topic level or a tag.
inline bool isGoodName(std::string_view name) {
    return NameProblem(std::string(name)).empty();
}

} // namespace kinetra
