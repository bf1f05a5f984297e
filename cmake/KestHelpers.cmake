# kest_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# One GoogleTest executable per test file, registered with CTest.
# GoogleTest is needed only when the tests are built (a release build for
# installing or packaging does without it).
if(KEST_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(kest_test name)
  cmake_parse_arguments(KT "" "LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} kest_testsupport GTest::gtest GTest::gmock GTest::gtest_main kest_warnings)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_LIST ${name}_TESTS
    DISCOVERY_TIMEOUT 60)
  # Labels are set once the tests are discovered: gtest_discover_tests's
  # PROPERTIES flattens a list of labels to its first element.
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  # LOCK names a resource (a fixed port) that the tests must not share with
  # other tests at the same time.
  set(lock "")
  if(KT_LOCK)
    set(lock " RESOURCE_LOCK ${KT_LOCK}")
  endif()
  file(WRITE "${labels_script}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${KT_LABELS}\"${lock})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()
