/*
 * Turns a host's JSON text into the table of commands and answers that the agent serves, building
 * it in a local object that replaces the caller's only when the whole text was accepted, so a
 * failed parse leaves the caller's configuration as it was.
 */
#include "sim/merrow/MerrowAgentConfig.h"

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "platform/sim/SimJson.h"

namespace pyr::sim {

bool ParseMerrowAgentConfig(const std::string& json, MerrowAgentConfig& config, std::string& error) {
    using namespace sim::json;
    // An empty "answer" counts as "result"; a spelling not listed here rejects the whole text.
    static const std::map<std::string, MerrowCommand::Answer> kAnswers = {
        {"", MerrowCommand::kResult},     {"result", MerrowCommand::kResult}, {"error", MerrowCommand::kError},
        {"empty", MerrowCommand::kEmpty}, {"none", MerrowCommand::kNone},     {"arguments", MerrowCommand::kArguments},
    };
    MerrowAgentConfig parsed;
    try {
        ptree root;
        std::istringstream in(json);
        boost::property_tree::read_json(in, root);
        auto agent = root.get_child_optional(Key("merrowAgent"));
        // Without the object, or without its "commands", nothing is added and the parse still
        // succeeds with an empty table.
        if (agent) {
            if (auto commands = agent->get_child_optional(Key("commands"))) {
                for (const auto& entry : *commands) {
                    std::string name = Text(entry.second, "name");
                    if (name.empty()) {
                        throw std::runtime_error("each command needs a \"name\"");
                    }
                    auto answer = kAnswers.find(Text(entry.second, "answer"));
                    if (answer == kAnswers.end()) {
                        throw std::runtime_error(
                            "\"answer\" must be \"result\", \"error\", \"empty\", \"none\" or \"arguments\"");
                    }
                    // A repeated name reuses the same entry, so the last one in the text wins.
                    MerrowCommand& command = parsed.commands[name];
                    command.answer = answer->second;
                    command.reply = Text(entry.second, "reply");
                }
            }
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    config = std::move(parsed);
    return true;
}

}  // namespace pyr::sim
