#pragma once

namespace pyr::keeldb {

// The client ends the process through this one function when the server rejects a write for good.
using ExitFunction = void (*)(int status);

// Replaces the exit function (tests observe the exit this way) and returns the previous one.
ExitFunction SetExitFunction(ExitFunction function);
void ExitProcess(int status);

}  // namespace pyr::keeldb
