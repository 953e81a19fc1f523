# Third-party dependencies, all from the distribution except the Open vSwitch library,
# which scripts/install-deps builds into a prefix of its own.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread filesystem system date_time chrono)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
pkg_check_modules(BSON REQUIRED IMPORTED_TARGET libbson-1.0)
find_package(GTest)
find_package(benchmark)

set(PYR_OVS_PREFIX "$ENV{PYR_OVS_PREFIX}")
if(NOT PYR_OVS_PREFIX)
  set(PYR_OVS_PREFIX /opt/pyr-deps/ovs)
endif()
if(NOT EXISTS ${PYR_OVS_PREFIX}/lib/libopenvswitch.a)
  message(FATAL_ERROR "Open vSwitch library not found in ${PYR_OVS_PREFIX}: run scripts/install-deps")
endif()
# The daemon's folders link it through pyr_ovs (core/ovs), its one owner; only test peers link it themselves.
add_library(ovs::openvswitch STATIC IMPORTED GLOBAL)
set_target_properties(ovs::openvswitch PROPERTIES
  IMPORTED_LOCATION ${PYR_OVS_PREFIX}/lib/libopenvswitch.a
  # Not src/lib itself: its string.h and stdio.h wrappers would shadow the system's in every consumer and, without
  # config.h first, rename strnlen to a replacement the library does not carry. Its headers are "lib/...".
  INTERFACE_INCLUDE_DIRECTORIES "${PYR_OVS_PREFIX}/src/include;${PYR_OVS_PREFIX}/src"
  INTERFACE_LINK_LIBRARIES "atomic;OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
