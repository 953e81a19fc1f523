#include "core/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <streambuf>

namespace pyr {
namespace {

// A name already taken (planted, or left by a process that was killed) costs one more try.
constexpr int kTemporaryAttempts = 16;
// What the temporary's name keeps of the target's, so that its suffix stays within NAME_MAX.
constexpr size_t kKeptNameLength = 200;

std::atomic<FileWriteHook> g_hook{nullptr};

int InjectedFailure(FileWriteStep step, const std::string& target) {
    const FileWriteHook hook = g_hook.load();
    return hook != nullptr ? hook(step, target) : 0;
}

// The temporaries being written. Never destroyed: the process's end reads it while other threads still write.
struct Unfinished {
    std::mutex mutex;  // a leaf; held across the temporary's creation, so that the end sees every temporary
    std::set<std::string> paths;
    bool ending = false;
};

Unfinished& UnfinishedFiles() {
    static Unfinished* files = new Unfinished;
    return *files;
}

// The file a write replaces: `path`, or in the daemon's own places the file a link there leads to. False with
// errno for a target refused.
bool ResolveTarget(const std::string& path, FilePlace place, std::string& target) {
    target = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        // Nothing there yet; a missing folder fails the temporary's creation with its own error.
        return errno == ENOENT;
    }
    if (S_ISLNK(st.st_mode)) {
        if (place == FilePlace::kShared) {
            errno = ELOOP;
            return false;
        }
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            // A link to nothing is replaced by the file.
            return errno == ENOENT;
        }
        target = resolved;
        std::free(resolved);
        if (::stat(target.c_str(), &st) != 0) {
            return false;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// A hidden name beside the target that no reader of "*.xml" or of the target's own name takes for it.
std::string TemporaryName(const std::string& target) {
    const size_t slash = target.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = target.substr(start, kKeptNameLength);
    // The process id keeps a child forked with the same generator state from choosing the same names.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(random()));
    return target.substr(0, start) + "." + name + suffix;
}

// One whole-file write: its temporary beside the target, until Commit puts it in place or Discard removes it.
class AsideFile {
public:
    AsideFile() = default;
    ~AsideFile() { Discard(); }
    AsideFile(const AsideFile&) = delete;
    AsideFile& operator=(const AsideFile&) = delete;

    // 0 or the errno.
    int Open(const std::string& path, mode_t mode, FilePlace place) {
        if (!ResolveTarget(path, place, target_)) {
            return errno;
        }
        Unfinished& files = UnfinishedFiles();
        for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
            std::string name = TemporaryName(target_);
            std::lock_guard<std::mutex> lock(files.mutex);
            if (files.ending) {
                return ECANCELED;
            }
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                fd_ = fd;
                temporary_ = std::move(name);
                files.paths.insert(temporary_);
                return 0;
            }
            if (errno != EEXIST) {
                return errno;
            }
        }
        return EEXIST;
    }

    int fd() const { return fd_; }

    // False with errno.
    bool Write(const char* data, size_t size) {
        if (const int failure = InjectedFailure(FileWriteStep::kWrite, target_)) {
            errno = failure;
            return false;
        }
        return WriteFully(fd_, data, size);
    }

    // Syncs when asked, closes and renames over the target. 0 or the errno of the first failure; the temporary
    // is gone either way.
    int Commit(bool sync) {
        int failure = 0;
        if (sync) {
            failure = InjectedFailure(FileWriteStep::kSync, target_);
            if (failure == 0 && ::fsync(fd_) != 0) {
                failure = errno;
            }
        }
        int closed = InjectedFailure(FileWriteStep::kClose, target_);
        if (!CloseChecked(fd_) && closed == 0) {
            closed = errno;
        }
        fd_ = -1;
        if (failure == 0) {
            failure = closed;
        }
        if (failure == 0) {
            failure = InjectedFailure(FileWriteStep::kRename, target_);
            if (failure == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
                failure = errno;
            }
        }
        if (failure == 0) {
            Forget();
        } else {
            Discard();
        }
        return failure;
    }

    // Leaves the target as it was; errno stays.
    void Discard() {
        const int saved = errno;
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!temporary_.empty()) {
            ::unlink(temporary_.c_str());
            Forget();
        }
        errno = saved;
    }

private:
    void Forget() {
        Unfinished& files = UnfinishedFiles();
        std::lock_guard<std::mutex> lock(files.mutex);
        files.paths.erase(temporary_);
        temporary_.clear();
    }

    std::string target_;
    std::string temporary_;
    int fd_ = -1;
};

}  // namespace

bool WriteFully(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CloseChecked(int fd) {
    // Linux releases the descriptor even when close fails, EINTR included: it is never closed twice.
    return ::close(fd) == 0 || errno == EINTR;
}

bool WriteWholeFile(const std::string& path, const std::string& content, mode_t mode, FilePlace place) {
    AsideFile file;
    int failure = file.Open(path, mode, place);
    if (failure == 0 && !file.Write(content.data(), content.size())) {
        failure = errno;
    }
    if (failure == 0) {
        failure = file.Commit(true);
    }
    if (failure != 0) {
        file.Discard();
        errno = failure;
        return false;
    }
    return true;
}

// Buffers the stream's output and writes it to the temporary; the first failing write ends the writing.
class RegularFileWriter::Buffer : public std::streambuf {
public:
    explicit Buffer(int& error) : error_(error) { setp(data_, data_ + sizeof data_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    AsideFile file;

    // A dump is not synced: it may be large, its writer holds the aggregator, and a stop does not lose what was
    // written before the rename.
    void Close() {
        Drain();
        if (error_ == 0) {
            Fail(file.Commit(false));
        } else {
            file.Discard();
        }
    }

protected:
    int_type overflow(int_type c) override {
        if (!Drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return Drain() ? 0 : -1; }

private:
    bool Drain() {
        const size_t pending = static_cast<size_t>(pptr() - pbase());
        setp(data_, data_ + sizeof data_);
        if (error_ != 0) {
            return false;
        }
        if (pending != 0 && !file.Write(data_, pending)) {
            Fail(errno);
            return false;
        }
        return true;
    }
    void Fail(int error) {
        if (error_ == 0) {
            error_ = error;
        }
    }

    int& error_;
    char data_[65536];
};

RegularFileWriter::RegularFileWriter(const std::string& path, mode_t mode) {
    auto buffer = std::make_unique<Buffer>(error_);
    error_ = buffer->file.Open(path, mode, FilePlace::kShared);
    if (error_ != 0) {
        return;
    }
    buffer_ = std::move(buffer);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
}

RegularFileWriter::~RegularFileWriter() {
    stream_.reset();
    buffer_.reset();
}

int RegularFileWriter::Probe() {
    if (!buffer_) {
        return error_;
    }
    const int fd = buffer_->file.fd();
    int failure = 0;
    if (::pwrite(fd, "\n", 1, 0) != 1) {
        failure = errno != 0 ? errno : EIO;
    }
    if (::ftruncate(fd, 0) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure != 0 && error_ == 0) {
        error_ = failure;
    }
    return failure;
}

int RegularFileWriter::Close() {
    if (buffer_) {
        stream_->flush();
        buffer_->Close();
        stream_.reset();
        buffer_.reset();
    }
    return error_;
}

FileWriteHook SetFileWriteHookForTest(FileWriteHook hook) { return g_hook.exchange(hook); }

void DiscardFilesBeingWritten() {
    Unfinished& files = UnfinishedFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    files.ending = true;
    for (const std::string& path : files.paths) {
        ::unlink(path.c_str());
    }
    files.paths.clear();
}

}  // namespace pyr
