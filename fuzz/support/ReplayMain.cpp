// The main of the fuzz targets in builds without libFuzzer: `fuzz_replay <target> <input>...` runs every input
// through the one target named (each input a file, or a folder whose files run in name order). A fault fails the
// program as it would fail the fuzzer. Only that target's initialisation runs, so each process is one target's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/ReplayTargets.h"

namespace {

const pyr::fuzz::ReplayTarget* FindTarget(const char* name) {
    for (size_t i = 0; i < pyr::fuzz::kReplayTargetCount; ++i) {
        if (std::strcmp(pyr::fuzz::kReplayTargets[i].name, name) == 0) {
            return &pyr::fuzz::kReplayTargets[i];
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const pyr::fuzz::ReplayTarget* target = argc > 1 ? FindTarget(argv[1]) : nullptr;
    if (target == nullptr) {
        std::fprintf(stderr, "usage: %s <target> <input file or folder>...; the targets:\n", argv[0]);
        for (size_t i = 0; i < pyr::fuzz::kReplayTargetCount; ++i) {
            std::fprintf(stderr, "  %s\n", pyr::fuzz::kReplayTargets[i].name);
        }
        return 2;
    }
    // The target sees its inputs as a fuzzer's arguments, its own name in place of the program's.
    --argc;
    ++argv;
    if (target->initialize != nullptr) {
        target->initialize(&argc, &argv);
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (fs::is_directory(argv[i])) {
            for (const fs::directory_entry& entry : fs::directory_iterator(argv[i])) {
                if (entry.is_regular_file()) {
                    inputs.push_back(entry.path());
                }
            }
        } else {
            inputs.emplace_back(argv[i]);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "%s: no inputs\n", argv[0]);
        return 1;
    }
    for (const fs::path& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
            return 1;
        }
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A block of exactly the input's size, so that a read past its end is caught as under the fuzzer.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        target->testOneInput(data.get(), bytes.size());
    }
    std::fprintf(stderr, "%s: %zu inputs run\n", argv[0], inputs.size());
    return 0;
}
