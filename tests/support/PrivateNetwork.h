#pragma once

namespace pyr::test {
// True when the process entered a network namespace of its own, with loopback up, before main.
bool InPrivateNetwork();
}  // namespace pyr::test
