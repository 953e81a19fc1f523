// The simulated agent's commands in a sample host's JSON text: any bytes either give a set of named commands or
// are refused with a reason, and a refusal leaves the configuration as it was.

#include <cstdint>
#include <string>

#include "fuzz/support/Check.h"
#include "sim/merrow/MerrowAgentConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pyr::sim::MerrowAgentConfig config;
    config.commands["kept"].reply = "kept";
    std::string error;
    if (pyr::sim::ParseMerrowAgentConfig(std::string(reinterpret_cast<const char*>(data), size), config, error)) {
        for (const auto& [name, command] : config.commands) {
            PYR_FUZZ_CHECK(!name.empty());
            PYR_FUZZ_CHECK(command.answer >= pyr::sim::MerrowCommand::kResult &&
                           command.answer <= pyr::sim::MerrowCommand::kArguments);
        }
    } else {
        PYR_FUZZ_CHECK(!error.empty());
        PYR_FUZZ_CHECK(config.commands.size() == 1 && config.commands.at("kept").reply == "kept");
    }
    return 0;
}
