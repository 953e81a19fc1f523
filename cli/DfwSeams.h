#pragma once

// The firewall side's start-up and stop as the command handlers call them; the firewall statistics side defines
// them.
namespace pyr::dfw {

// Sets the poll thread's stop flag, de-initialises flow analytics and stops the configuration client's event
// loop; 0.
int dfwStatsStop();
// Whether the firewall side's threads have started; nothing clears it.
bool IsDfwStarted();

}  // namespace pyr::dfw
