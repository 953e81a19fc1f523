#include "app/CommandSocketPeer.h"

#include "cli/CliServer.h"

namespace pyr::app {

void CommandSocketPeer::GetInstance() { pyr::cli::CliServer::GetInstance(); }

void CommandSocketPeer::RegisterCommands() {
    // Null only when the instance could not be allocated, which GetInstance has logged.
    if (pyr::cli::CliServer* server = pyr::cli::CliServer::GetInstance()) server->RegisterCommands();
}

}  // namespace pyr::app
