#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

namespace pyr {

// Files the daemon writes for others (rulesets, certificates, dumps) are written whole or not at all: into a new
// temporary file beside the target, which is renamed over the target once it was written and closed without a
// failure. Any failure removes the temporary and leaves the file that was there. The process's end (ExitProcess)
// removes the temporaries still being written, so a stop leaves the old file or the new one and nothing beside.
//
// The target is taken as the caller names it: a link there is refused with ELOOP where others may plant one
// (FilePlace::kShared) and followed in the daemon's own places; any other file that is not a regular file (a FIFO,
// a device, a directory) is refused with EINVAL. Neither is opened: no open blocks and nothing is written into
// them. Temporaries are created with `mode` (less the umask), never follow a link, and are close-on-exec.

// The two kinds of place a file is written to, which decide what a link at the target means.
enum class FilePlace {
    kShared,  // others may plant files there (a shared directory, a dump path): a link is refused
    kOwn,     // the daemon's own directories: a link there is the host's own and is followed
};

// Writes all `size` bytes, going on after short writes and EINTR. False with errno when a write fails.
bool WriteFully(int fd, const char* data, size_t size);

// Closes `fd`. False with errno when the close reports a failure: a file system may report a failed write only
// there.
bool CloseChecked(int fd);

// Writes `content` as the whole file at `path` and syncs it before the rename, so that the host's readers never
// find the new name with part of its data after a crash either. False with errno when any step failed.
bool WriteWholeFile(const std::string& path, const std::string& content, mode_t mode, FilePlace place);

// A file written through a stream, as a whole file (above) in a place where others may plant files. It keeps the
// first failure of the open, a write or the close; only Close puts the file in place, and the destructor of one
// not closed leaves the target as it was.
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
    // Flushes and closes, and puts the file in place when nothing failed. 0, or the errno of the first failure
    // since the open (the open's included).
    int Close();
    int Error() const { return error_; }

private:
    class Buffer;
    int error_ = 0;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

// The steps of a whole-file write that a file system can fail.
enum class FileWriteStep { kWrite, kSync, kClose, kRename };
// Called before each step of every write above with the step and the target's path; a result other than 0 fails
// the step with that errno, as a failing file system would. Null (the default) for none. Returns the previous.
using FileWriteHook = int (*)(FileWriteStep step, const std::string& target);
FileWriteHook SetFileWriteHookForTest(FileWriteHook hook);

// Removes the temporaries being written and refuses new ones: the process is ending (ExitProcess).
void DiscardFilesBeingWritten();

}  // namespace pyr
