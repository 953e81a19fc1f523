// Makes one sanitizer report and exits 0 all the same when the sanitizer lets it go on: "overflow" commits a
// signed overflow (UndefinedBehaviorSanitizer), "use-after-free" reads freed memory (AddressSanitizer).
#include <climits>
#include <cstring>

namespace {
int* volatile kept;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "overflow") == 0) {
        volatile int largest = INT_MAX;
        int sum = largest + argc;
        return sum < 0 ? 0 : 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "use-after-free") == 0) {
        kept = new int(1);
        delete kept;
        return *kept == 1 ? 1 : 0;
    }
    return 2;
}
