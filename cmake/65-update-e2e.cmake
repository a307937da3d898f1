# For the end-to-end update test: `lodera_previous`, the same program as an earlier
# release (version 0.1.0, its manifest on a fixed loopback port, a key made at build
# time), and `lodera_release_signer`, which signs the real `lodera` with that key. The
# test key never enters `lodera` itself.
if(LODERA_BUILD_SHELL AND LODERA_BUILD_TESTS)
  set(LODERA_E2E_UPDATE_PORT 47615 CACHE STRING "Loopback port of the update test's release host")
  set(LODERA_E2E_UPDATE_DIR ${CMAKE_BINARY_DIR}/e2e-update)

  add_executable(lodera_release_signer ${CMAKE_SOURCE_DIR}/tests/tools/release_signer_main.cpp)
  target_link_libraries(lodera_release_signer PRIVATE lodera_test_support)

  add_custom_command(
    OUTPUT ${LODERA_E2E_UPDATE_DIR}/update_key.inc ${LODERA_E2E_UPDATE_DIR}/update-key
    COMMAND lodera_release_signer keygen ${LODERA_E2E_UPDATE_DIR}
    DEPENDS lodera_release_signer
    COMMENT "Making the update test's signing key"
    VERBATIM)

  add_executable(lodera_previous ${CMAKE_SOURCE_DIR}/app/src/main.cpp ${CMAKE_SOURCE_DIR}/tests/e2e/previous_release.cpp
    ${LODERA_E2E_UPDATE_DIR}/update_key.inc)
  target_include_directories(lodera_previous PRIVATE ${LODERA_E2E_UPDATE_DIR})
  target_compile_definitions(lodera_previous PRIVATE
    LODERA_PACKAGE_VERSION="0.1.0"
    LODERA_UPDATE_ENDPOINT="http://127.0.0.1:${LODERA_E2E_UPDATE_PORT}/latest.json"
    LODERA_DEV_URL="${LODERA_DEV_URL}"
    LODERA_FILE_HOST="${LODERA_FILE_HOST}"
    LODERA_DRIVE_HOST="${LODERA_DRIVE_HOST}")
  target_link_libraries(lodera_previous PRIVATE lodera_shell)

  file(WRITE ${LODERA_E2E_UPDATE_DIR}/setup.json
    "{\"port\": ${LODERA_E2E_UPDATE_PORT}, \"previousVersion\": \"0.1.0\", \"version\": \"${PROJECT_VERSION}\"}\n")
endif()
