/*
 * Moves the test process into a mount namespace with its own /dev during static initialisation,
 * then lets tests bind a log socket there and take apart what arrives on it. The namespace result
 * is computed once and kept in a constant that InPrivateDev reports. Binding and parsing are
 * independent of each other.
 */
#include "DevLog.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace pyr::test {
namespace {

// The flush forces the write before the stream state is read, so a failed open or a refused write
// both come back as false.
bool WriteFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// The equivalent of `unshare -rm` and a tmpfs over /dev.
bool EnterPrivateDev() {
    if (std::getenv("PYR_TEST_IN_PRIVATE_DEV") != nullptr) {
        return true;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        // The ids are read before unshare, because an unmapped user namespace reports the overflow
        // ids instead. With uid 1000 the map line is "0 1000 1". An unprivileged process must deny
        // setgroups before it may write gid_map.
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !WriteFile("/proc/self/setgroups", "deny") ||
            !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return false;
        }
    }
    // Without private propagation first, the tmpfs could also appear in the namespace this one was
    // copied from.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755") == 0;
}

const bool inPrivateDev = EnterPrivateDev();

}  // namespace

bool InPrivateDev() { return inPrivateDev; }

int BindDevLog() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the size less one keep the path terminated.
    std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, which the caller reads for the reason.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Read by hand rather than by a regular expression: a test reads thousands of datagrams.
Datagram ParseDatagram(const std::string& raw, const std::string& ident) {
    const Datagram other{-1, raw};
    size_t close = raw.find('>');
    // One to three digits must fill the brackets: for "<182>" the closing one is at index 4. A
    // missing one gives npos, which the upper bound refuses.
    if (raw.empty() || raw[0] != '<' || close < 2 || close > 4 || raw.find_first_not_of("0123456789", 1) != close) {
        return other;
    }
    // "Mmm dd hh:mm:ss ": the month, a day padded with a blank, the time.
    const std::string shape = "Aaa 00 00:00:00 ";
    const size_t stamp = close + 1;
    if (raw.size() < stamp + shape.size()) {
        return other;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = raw[stamp + i];
        // Index 4 is the tens digit of the day, so "Jan  5" fits as well as "Jan 15".
        const bool fits = shape[i] == 'A'   ? std::isupper(static_cast<unsigned char>(c))
                          : shape[i] == 'a' ? std::islower(static_cast<unsigned char>(c))
                          : shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(c)) || (i == 4 && c == ' ')
                                            : c == shape[i];
        if (!fits) {
            return other;
        }
    }
    const std::string tag = ident + ": ";
    if (raw.compare(stamp + shape.size(), tag.size(), tag) != 0) {
        return other;
    }
    // At most three digits remain here, so stoi cannot overflow.
    return {std::stoi(raw.substr(1, close - 1)), raw.substr(stamp + shape.size() + tag.size())};
}

}  // namespace pyr::test
