/*
 * Defines the firewall side's stop and started query for the command handlers, driven by
 * FakeDfwStartup's shared static fields.
 */
#include "FakeDfwStartup.h"

#include "dfw/DfwStartup.h"

namespace pyr::dfw {

int dfwStatsStop() {
    ++pyr::cli::test::FakeDfwStartup::stopCalls;
    if (pyr::cli::test::FakeDfwStartup::onStop != nullptr) pyr::cli::test::FakeDfwStartup::onStop();
    return 0;
}

bool IsDfwStarted() { return pyr::cli::test::FakeDfwStartup::dfwStarted.load(std::memory_order_relaxed); }

}  // namespace pyr::dfw
