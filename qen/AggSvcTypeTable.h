#pragma once

#include <string>
#include <vector>

namespace pyr {

// The type names a SmartNIC's applications put on their records, and the sub-message of AggSvcMpUnifiedMsg
// (by field number) that carries each. Names are compared whole and case-sensitively.
int AggSvcMpFieldForTypeName(const std::string& typeName);
// Every accepted name, in table order.
const std::vector<std::string>& AggSvcTypeNames();

}  // namespace pyr
