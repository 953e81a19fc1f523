#pragma once

namespace pyr {

// The one way the daemon ends itself for a restart from outside (configuration client, flow analytics, the
// command socket, the firewall side). The real form removes the files still being written aside
// (DiscardFilesBeingWritten), ends the outside commands still running (EndRunningCommands), gives the log writer
// its bounded time (StopLogWriter), closes the log and calls _exit: exit would run static destructors while other
// threads still use what they destroy.
using ExitFunction = void (*)(int status);

// Replaces the exit function (tests observe the exit this way; nullptr restores the real one) and returns the
// previous one.
ExitFunction SetExitFunction(ExitFunction function);
void ExitProcess(int status);

}  // namespace pyr
