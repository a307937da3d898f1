# The fake of the vault service as a program of its own, for scripts/vault and manual runs.
# Built from its own sources over the core only, so scripts/run gets it without building
# the test support library and GoogleTest.
if(LODERA_BUILD_TESTS OR LODERA_BUILD_SHELL)
  add_executable(lodera_fake_service ${CMAKE_SOURCE_DIR}/tests/tools/fake_service_main.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/fake_service.cpp)
  target_include_directories(lodera_fake_service PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(lodera_fake_service PRIVATE lodera_core)
endif()
