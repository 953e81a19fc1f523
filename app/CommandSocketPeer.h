#pragma once

#include "dfw/DfwPeers.h"

namespace pyr::app {

// The operator command set as the firewall side's command peer: dfwRegisterCLI reaches CliServer through it.
class CommandSocketPeer : public pyr::dfw::CliPeer {
public:
    void GetInstance() override;
    // Prepares the Open vSwitch library and registers the command table: on the main thread, before any thread
    // that could use the library starts.
    void RegisterCommands() override;
};

}  // namespace pyr::app
