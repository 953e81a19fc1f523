#pragma once

#include <string>

// The router and two of its interfaces that the layer-3 tests place on the simulated host.
inline const std::string kRouter = "0a1b2c3d-0000-4000-8000-000000000001";
inline const std::string kLif1 = "1a1b2c3d-0000-4000-8000-000000000001";
inline const std::string kLif2 = "1a1b2c3d-0000-4000-8000-000000000002";
