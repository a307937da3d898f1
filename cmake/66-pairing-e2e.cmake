# For the end-to-end pairing time-out: `lodera_short_pairing`, the program itself with the
# browser wait cut to 20 seconds (tests/e2e/short_pairing_wait.cpp). `lodera` keeps its own.
if(LODERA_BUILD_SHELL AND LODERA_BUILD_TESTS)
  add_executable(lodera_short_pairing ${CMAKE_SOURCE_DIR}/app/src/main.cpp
    ${CMAKE_SOURCE_DIR}/tests/e2e/short_pairing_wait.cpp)
  target_link_libraries(lodera_short_pairing PRIVATE lodera_shell)
endif()
