/*
 * Supplies one static filter table, whatever create says, whose SetSamplingMode passes the mode to
 * a process-wide recorder and returns 0.
 */
#include "SamplingModeRecorder.h"

#include "dfw/FilterTable.h"

namespace pyr::lumo::test {

SamplingModeRecorder& sampling() {
    static SamplingModeRecorder recorder;
    return recorder;
}

}  // namespace pyr::lumo::test

namespace pyr::dfw {

FilterTable* FilterTable::GetInstance(bool create) {
    static FilterTable table;
    (void)create;
    return &table;
}

int FilterTable::SetSamplingMode(uint8_t mode) {
    pyr::lumo::test::sampling().Record(mode);
    return 0;
}

}  // namespace pyr::dfw
