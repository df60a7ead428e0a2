// The two languages of the program's resources, valued as g_nLanguage.
#pragma once

namespace kinetra {

enum class Language { Chinese = 0, English = 1 };

} // namespace kinetra
