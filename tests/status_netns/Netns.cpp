/*
 * Enters the private network during static initialisation and keeps the result.
 */
#include "tests/status_netns/Netns.h"

#include "PrivateNetwork.h"

namespace pyr::test {
namespace {
const bool inPrivateNetwork = EnterPrivateNetwork();
}  // namespace

bool InPrivateNetwork() { return inPrivateNetwork; }
}  // namespace pyr::test
