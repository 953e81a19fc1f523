#include "core/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <streambuf>

namespace pyr {

int OpenRegularFileForWriting(const std::string& path, mode_t mode) {
    // Not truncated at open: a special file must be refused before it is touched.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    int failure = 0;
    if (::fstat(fd, &st) != 0) {
        failure = errno;
    } else if (!S_ISREG(st.st_mode)) {
        failure = EINVAL;
    } else if (::ftruncate(fd, 0) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::close(fd);
        errno = failure;
        return -1;
    }
    // O_NONBLOCK stays: it does not change how a regular file is written.
    return fd;
}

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

bool WriteWholeFile(const std::string& path, const std::string& content, mode_t mode, bool shared) {
    const int fd = shared ? OpenRegularFileForWriting(path, mode)
                          : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    if (!WriteFully(fd, content.data(), content.size())) {
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return false;
    }
    return CloseChecked(fd);
}

// Buffers the stream's output and writes it to the descriptor; the first failing write ends the writing.
class RegularFileWriter::Buffer : public std::streambuf {
public:
    Buffer(int fd, int& error) : fd_(fd), error_(error) { setp(data_, data_ + sizeof data_); }
    ~Buffer() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    int fd() const { return fd_; }
    void Close() {
        Drain();
        if (!CloseChecked(fd_)) {
            Fail();
        }
        fd_ = -1;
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
        if (pending != 0 && !WriteFully(fd_, data_, pending)) {
            Fail();
            return false;
        }
        return true;
    }
    void Fail() {
        if (error_ == 0) {
            error_ = errno;
        }
    }

    int fd_;
    int& error_;
    char data_[65536];
};

RegularFileWriter::RegularFileWriter(const std::string& path, mode_t mode) {
    const int fd = OpenRegularFileForWriting(path, mode);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    buffer_ = std::make_unique<Buffer>(fd, error_);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
}

RegularFileWriter::~RegularFileWriter() { Close(); }

int RegularFileWriter::Probe() {
    if (!buffer_) {
        return error_;
    }
    const int fd = buffer_->fd();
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

}  // namespace pyr
