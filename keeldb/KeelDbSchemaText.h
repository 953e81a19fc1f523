#pragma once

// The texts a configuration-database server sends about its schema, read without any client state, so that the
// client and its fuzz target share one reading.

#include <cstdint>
#include <string>

namespace pyr::keeldb {

enum class SchemaCount {
    FOUND,     // `count` holds the number of the last ObjectType value
    NO_ENUM,   // no "enum ObjectType {" in the text
    UNUSABLE,  // the enumeration is there but its last value does not read as a count
};
// The object-type count of a schema text: the number of the enumeration's last entry before its closing brace.
SchemaCount ReadSchemaObjectTypeCount(std::string const& schema, uint32_t& count);

enum class VersionOrder {
    SATISFIED,   // the server's version is the wanted one or newer
    OLDER,       // the first differing position is lower on the server
    UNPARSABLE,  // a piece compared before a difference is not a decimal number
};
// Compares dotted versions position by position; the first difference decides, and when one version runs out
// first the versions count as equal.
VersionOrder CompareSchemaVersions(std::string const& server, std::string const& wanted);

}  // namespace pyr::keeldb
