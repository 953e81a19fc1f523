#pragma once

#include <functional>

namespace pyr::cli {

// The command socket's waits (between creation tries, before serving, before the stop's exit). Unit tests
// replace it to run them at once (null puts the real sleep back); end-to-end tests keep the real times.
void CliSleep(unsigned seconds);
void SetCliSleepForTest(std::function<void(unsigned)> sleep);

}  // namespace pyr::cli
