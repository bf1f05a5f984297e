# kest_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# One GoogleTest executable per test file, registered with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)

function(kest_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} kest_testsupport GTest::gtest GTest::gmock GTest::gtest_main kest_warnings)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${KT_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
