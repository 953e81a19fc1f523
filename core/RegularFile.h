#pragma once

#include <sys/types.h>

#include <string>

namespace pyr {

// Opens `path` for writing from its start, creating it with `mode`, for a file placed where others may plant one
// (an operator's path, a shared directory). The open never blocks (a FIFO without a reader fails with ENXIO), a
// link as the last component is not followed (ELOOP), and an existing file that is not regular is refused with
// EINVAL before anything is truncated or written. The descriptor is close-on-exec. Returns it, or -1 with errno.
int OpenRegularFileForWriting(const std::string& path, mode_t mode);

}  // namespace pyr
