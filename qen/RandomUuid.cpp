/*
 * Draws a random id as two independent 8-byte reads, each with its own fallback to the kernel, and
 * packs them into two integers.
 */
#include "qen/RandomUuid.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pyr {
namespace {

std::atomic<RandomBytesFn> primarySource{nullptr};

uint64_t BigEndian(const unsigned char* p) {
    uint64_t v = 0;
    // Bytes 0,0,0,0,0,0,1,2 give 0x0102, which is 258.
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

bool FromGetrandom(unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        // getrandom may return fewer bytes than asked, so the loop continues from the first
        // unfilled byte.
        ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Eight bytes per call, as the ids have always been drawn.
bool Draw8(unsigned char* out) {
    RandomBytesFn fn = primarySource.load();
    if ((fn ? fn(out, 8) : RAND_bytes(out, 8)) == 1) return true;
    return FromGetrandom(out, 8);
}

}  // namespace

void SetPrimaryRandomSourceForTest(RandomBytesFn fn) { primarySource.store(fn); }

bool GenerateRandomUuidHalves(uint64_t& first, uint64_t& second) {
    unsigned char bytes[16];
    std::memset(bytes, 0, sizeof bytes);
    bool ok = Draw8(bytes) && Draw8(bytes + 8);
    // A failed second draw also wipes the good first half.
    if (!ok) std::memset(bytes, 0, sizeof bytes);
    first = BigEndian(bytes);
    second = BigEndian(bytes + 8);
    return ok;
}

}  // namespace pyr
