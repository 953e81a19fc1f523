/*
 * Ends the process through a replaceable, atomically exchanged function pointer that starts as
 * std::exit; setting a null function restores that default.
 */
#include "keeldb/ProcessExit.h"

#include <atomic>
#include <cstdlib>

namespace pyr::keeldb {
namespace {

void RealExit(int status) { std::exit(status); }

std::atomic<ExitFunction> g_exitFunction{&RealExit};

}  // namespace

ExitFunction SetExitFunction(ExitFunction function) {
    return g_exitFunction.exchange(function != nullptr ? function : &RealExit);
}

void ExitProcess(int status) { g_exitFunction.load()(status); }

}  // namespace pyr::keeldb
