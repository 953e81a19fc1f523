#pragma once

#include <map>
#include <string>

namespace pyr::sim {

// What the simulated host configuration agent answers to each command it serves.
struct MerrowCommand {
    enum Answer {
        kResult,     // the reply text as the result
        kError,      // the reply text as an error
        kEmpty,      // an empty result
        kNone,       // no answer at all: the request stays open until the agent ends
        kArguments,  // the result "<n> arguments:" followed by " <argument>" for each, what the agent was sent
    };
    Answer answer = kResult;
    std::string reply;
};

struct MerrowAgentConfig {
    std::map<std::string, MerrowCommand> commands;  // by command name
};

// The "merrowAgent" object of a sample host's JSON text:
// {"commands": [{"name", "reply", "answer": "result"|"error"|"empty"|"none"|"arguments"}]}. A host without it
// serves nothing. False with the reason in `error` for a text that is not such an object.
bool ParseMerrowAgentConfig(const std::string& json, MerrowAgentConfig& config, std::string& error);

}  // namespace pyr::sim
