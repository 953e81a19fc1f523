// Proves the build path to the Open vSwitch library: its internal headers, config.h and the static archive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" {
#include "config.h"
#include "lib/unixctl.h"
#include "openvswitch/json.h"
}
#include "tests/support/TempPaths.h"

TEST(OvsLink, JsonToStringRendersAnObject) {
    struct json* object = json_object_create();
    json_object_put_string(object, "status", "ok");
    char* text = json_to_string(object, 0);
    EXPECT_EQ(std::string(text), "{\"status\":\"ok\"}");
    // The rendered text is a separate allocation owned by the caller, so it is freed apart from
    // the object.
    free(text);
    json_destroy(object);
}

TEST(OvsLink, UnixctlServerCreatesItsSocket) {
    // A fresh directory means the socket file found below can only come from this server. The
    // server is destroyed before the directory object goes out of scope.
    const pyr::test::TempDir dir("pyr-ovs");
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.path() + "/test.ctl";
    struct unixctl_server* server = nullptr;
    ASSERT_EQ(unixctl_server_create(path.c_str(), &server), 0);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    unixctl_server_destroy(server);
}
