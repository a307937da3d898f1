# The fake of the vault service as a program of its own, for scripts/vault and manual runs.
if(LODERA_BUILD_TESTS)
  add_executable(lodera_fake_service ${CMAKE_SOURCE_DIR}/tests/tools/fake_service_main.cpp)
  target_link_libraries(lodera_fake_service PRIVATE lodera_test_support)
endif()
