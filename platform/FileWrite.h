// Writing a whole buffer to a file descriptor: the CSV writers, the spool and the
// frame journal share this one loop.
#pragma once

#include <cstddef>

namespace kinetra {

// Writes all n bytes to fd, going on after interruptions; false, with the system's
// error in err, when the disk refuses them (a write of nothing counts as EIO).
bool writeAll(int fd, const char* buf, std::size_t n, int& err);

} // namespace kinetra
