# The test-only echo service's messages, compiled apart from pyr_proto. Included by the RPC tests and benchmark.
if(NOT TARGET pyr_rpc_echo_proto)
  set(PYR_ECHO_GEN ${PROJECT_BINARY_DIR}/echo_test_gen)
  file(MAKE_DIRECTORY ${PYR_ECHO_GEN}/tests/rpc)
  set(PYR_ECHO_OUT ${PYR_ECHO_GEN}/tests/rpc/echo_test.pb.cc ${PYR_ECHO_GEN}/tests/rpc/echo_test.pb.h)
  add_custom_command(OUTPUT ${PYR_ECHO_OUT}
    COMMAND protobuf::protoc --cpp_out=${PYR_ECHO_GEN} -I ${PROJECT_SOURCE_DIR}
            ${PROJECT_SOURCE_DIR}/tests/rpc/echo_test.proto
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/rpc/echo_test.proto protobuf::protoc
    COMMENT "protoc tests/rpc/echo_test.proto" VERBATIM)
  add_library(pyr_rpc_echo_proto STATIC ${PYR_ECHO_OUT})
  target_include_directories(pyr_rpc_echo_proto PUBLIC ${PYR_ECHO_GEN} ${PROJECT_SOURCE_DIR})
  target_link_libraries(pyr_rpc_echo_proto PUBLIC protobuf::libprotobuf)
endif()
