# Fuzz targets (clang 16 + libFuzzer). Configure a separate build with
#   -DCMAKE_CXX_COMPILER=clang++-16 -DLODERA_BUILD_FUZZ=ON
# and build only the fuzz targets; scripts/test.d/20-fuzz does this.
#
# The readers and what they stand on are compiled into a static library, instrumented
# for coverage and the sanitizers; each target links only the objects it reaches. clang
# 16 implements what libstdc++ 12's <expected> needs but announces an older concepts
# level, so the level is set by hand.
option(LODERA_BUILD_FUZZ "Build the libFuzzer targets (needs clang 16)" OFF)
if(LODERA_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "LODERA_BUILD_FUZZ needs clang 16 or newer (set CMAKE_CXX_COMPILER=clang++-16)")
  endif()
  set(LODERA_FUZZ_FLAGS -g -O1 -fno-omit-frame-pointer -Wno-macro-redefined -D__cpp_concepts=202002L)

  file(GLOB LODERA_FUZZ_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/app/src/core/*.cpp
    ${CMAKE_SOURCE_DIR}/app/src/appconfig/*.cpp
    ${CMAKE_SOURCE_DIR}/app/src/config/*.cpp
    ${CMAKE_SOURCE_DIR}/app/src/cloud/*.cpp
    ${CMAKE_SOURCE_DIR}/app/src/webdav/*.cpp
    ${CMAKE_SOURCE_DIR}/app/src/update/*.cpp)
  list(APPEND LODERA_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/app/src/commands/args.cpp)
  add_library(lodera_fuzz_core STATIC EXCLUDE_FROM_ALL ${LODERA_FUZZ_SOURCES})
  target_include_directories(lodera_fuzz_core PUBLIC ${CMAKE_SOURCE_DIR}/app/src ${CMAKE_BINARY_DIR}/generated/include)
  target_compile_definitions(lodera_fuzz_core PUBLIC
    LODERA_DEFAULT_WEBDAV_URL="${LODERA_DEFAULT_WEBDAV_URL}"
    LODERA_DEFAULT_APP_URL="${LODERA_DEFAULT_APP_URL}")
  target_compile_options(lodera_fuzz_core PUBLIC ${LODERA_FUZZ_FLAGS}
    PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_libraries(lodera_fuzz_core PUBLIC ${LODERA_CORE_LIBRARIES})

  # One target per reader: `name` is also the folder of its seed corpus.
  function(lodera_fuzz_target name)
    add_executable(fuzz_${name} EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}_fuzz.cpp)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${name} PRIVATE lodera_fuzz_core)
  endfunction()
  lodera_fuzz_target(multistatus)
  lodera_fuzz_target(strict_json)
  lodera_fuzz_target(manifest)
  lodera_fuzz_target(minisign)
endif()
