#pragma once

namespace pyr::test {
// Whether this binary entered a network namespace of its own before main.
bool InPrivateNetwork();
}  // namespace pyr::test
