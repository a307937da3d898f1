# Tests: each folder under tests/unit and tests/integration is one GoogleTest binary,
# built from every .cpp in it, plus the shared support library.
if(LODERA_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)

  file(GLOB_RECURSE LODERA_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  add_library(lodera_test_support STATIC ${LODERA_SUPPORT_SOURCES})
  target_include_directories(lodera_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(lodera_test_support PUBLIC lodera_core lodera_platform GTest::gtest GTest::gmock)
  # GoogleTest assertions are statements built on if/else; a one-line `if (c) EXPECT_..` is fine.
  target_compile_options(lodera_test_support PUBLIC -Wno-dangling-else)
  target_compile_definitions(lodera_test_support PUBLIC
    LODERA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LODERA_BINARY_DIR="${CMAKE_BINARY_DIR}")

  foreach(kind unit integration)
    file(GLOB suites LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/${kind}/*)
    foreach(dir ${suites})
      get_filename_component(name ${dir} NAME)
      # The Qt shell's suite needs a display and is set up by cmake/60-shell.cmake.
      if(IS_DIRECTORY ${dir} AND NOT (kind STREQUAL "integration" AND name STREQUAL "shell"))
        file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
        if(srcs)
          set(target ${kind}_${name}_tests)
          add_executable(${target} ${srcs})
          target_link_libraries(${target} PRIVATE lodera_test_support GTest::gtest_main)
          gtest_discover_tests(${target} TEST_PREFIX "${kind}.${name}." DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS ${kind} TIMEOUT 300)
        endif()
      endif()
    endforeach()
  endforeach()
endif()

# The compiled-in policy's service hosts, for the test that checks its exact text.
if(LODERA_BUILD_TESTS AND TARGET unit_appconfig_tests)
  target_compile_definitions(unit_appconfig_tests PRIVATE
    LODERA_FILE_HOST="${LODERA_FILE_HOST}" LODERA_DRIVE_HOST="${LODERA_DRIVE_HOST}")
endif()
