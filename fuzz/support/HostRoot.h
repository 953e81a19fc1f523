#pragma once

// A host root of the fuzz program's own: PYR_HOST_ROOT points at a fresh folder, made on first use, in which a
// target writes the files whose parsing it fuzzes. Removed when the program exits; a program that dies (a crash,
// an input's time-out) cannot, so the folder is made below TMPDIR when the runner names one it clears, else in
// memory where it can.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pyr::fuzz {

inline const std::string& HostRoot() {
    static const std::string root = [] {
        const char* scratch = std::getenv("TMPDIR");
        std::string pattern = (scratch != nullptr && *scratch != '\0'      ? std::string(scratch)
                               : std::filesystem::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                                           : std::string("/tmp")) +
                              "/pyr-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        setenv("PYR_HOST_ROOT", pattern.c_str(), 1);
        static std::string removed = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removed, ec);
        });
        return pattern;
    }();
    return root;
}

// Writes the bytes to `absolutePath` below the host root (folders made as needed); returns the real path.
inline std::string WriteHostFile(const std::string& absolutePath, const void* data, size_t size) {
    std::filesystem::path path = HostRoot() + absolutePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
        std::abort();
    }
    return path.string();
}

inline std::string WriteHostFile(const std::string& absolutePath, const std::string& text) {
    return WriteHostFile(absolutePath, text.data(), text.size());
}

}  // namespace pyr::fuzz
