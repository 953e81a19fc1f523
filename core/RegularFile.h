#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

namespace pyr {

// Opens `path` for writing from its start, creating it with `mode`, for a file placed where others may plant one
// (an operator's path, a shared directory). The open never blocks (a FIFO without a reader fails with ENXIO), a
// link as the last component is not followed (ELOOP), and an existing file that is not regular is refused with
// EINVAL before anything is truncated or written. The descriptor is close-on-exec. Returns it, or -1 with errno.
int OpenRegularFileForWriting(const std::string& path, mode_t mode);

// Writes all `size` bytes, going on after short writes and EINTR. False with errno when a write fails.
bool WriteFully(int fd, const char* data, size_t size);

// Closes `fd`. False with errno when the close reports a failure: a file system may report a failed write only
// there.
bool CloseChecked(int fd);

// Writes `content` as the whole file at `path` (created with `mode`) and closes it. Where others may plant the file
// first (`shared`), it is opened by OpenRegularFileForWriting; elsewhere by a plain open, which follows a link.
// False with errno when the open, a write or the close failed.
bool WriteWholeFile(const std::string& path, const std::string& content, mode_t mode, bool shared);

// A file opened by OpenRegularFileForWriting and written through a stream. It keeps the first failure of the
// open, a write or the close, so that whoever wrote it can tell whether the file holds what was written.
class RegularFileWriter {
public:
    RegularFileWriter(const std::string& path, mode_t mode);
    ~RegularFileWriter();
    RegularFileWriter(const RegularFileWriter&) = delete;
    RegularFileWriter& operator=(const RegularFileWriter&) = delete;

    // Null when the file could not be opened.
    std::ostream* Stream() { return stream_.get(); }
    // Writes one byte and empties the file again: whether the file system can take data at all (ENOSPC, EDQUOT,
    // EFBIG). 0 or the errno.
    int Probe();
    // Flushes and closes. 0, or the errno of the first failure since the open (the open's included).
    int Close();
    int Error() const { return error_; }

private:
    class Buffer;
    int error_ = 0;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

}  // namespace pyr
