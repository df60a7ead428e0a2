// The string table of the main window, ids 101 to 141, in both languages.
#pragma once

#include "res/Language.h"

namespace kinetra {

inline constexpr int kFirstStringId = 101;
inline constexpr int kLastStringId = 141;

// The UTF-8 text of string id in language; nullptr for an id that has no string
// (only some ids of the range are used).
const char* loadString(int id, Language language);

} // namespace kinetra
