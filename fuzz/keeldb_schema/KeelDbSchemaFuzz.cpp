// What a configuration-database server says about its schema: the schema text's object-type count, and the
// comparison of its schema version with a wanted one. The input is the server's version, a line feed, the
// wanted version, a line feed, then the schema text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/Check.h"
#include "keeldb/KeelDbSchemaText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using pyr::keeldb::CompareSchemaVersions;
    using pyr::keeldb::VersionOrder;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t first = input.find('\n');
    size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    const std::string server = input.substr(0, first);
    const std::string wanted = first == std::string::npos ? std::string() : input.substr(first + 1, second - first - 1);
    const std::string schema = second == std::string::npos ? input : input.substr(second + 1);

    uint32_t count = 7;
    pyr::keeldb::SchemaCount found = pyr::keeldb::ReadSchemaObjectTypeCount(schema, count);
    PYR_FUZZ_CHECK((found == pyr::keeldb::SchemaCount::NO_ENUM) ==
                   (schema.find("enum ObjectType {") == std::string::npos));
    PYR_FUZZ_CHECK(found == pyr::keeldb::SchemaCount::FOUND || count == 7);

    // The order is one: a version satisfies itself, and of two versions that differ the older fails each way.
    const VersionOrder forward = CompareSchemaVersions(server, wanted);
    const VersionOrder backward = CompareSchemaVersions(wanted, server);
    PYR_FUZZ_CHECK(CompareSchemaVersions(server, server) != VersionOrder::OLDER);
    PYR_FUZZ_CHECK((forward == VersionOrder::UNPARSABLE) == (backward == VersionOrder::UNPARSABLE));
    PYR_FUZZ_CHECK(forward != VersionOrder::OLDER || backward == VersionOrder::SATISFIED);
    return 0;
}
