#pragma once

// A file or a folder of a test's own below /tmp, removed when it goes out of scope, so that a test that fails
// half-way (a fatal assertion returns at once) leaves nothing behind either.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace pyr::test {

// A fresh file holding `bytes`; its path is empty when it could not be made or written whole.
class TempFile {
public:
    TempFile(const std::string& prefix, const std::string& bytes) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) return;
        made_ = pattern;
        const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (close(fd) == 0 && written) path_ = pattern;
    }
    ~TempFile() {
        if (!made_.empty()) unlink(made_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string made_;
    std::string path_;
};

// A fresh folder, removed with all it holds; its path is empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace pyr::test
