# Fuzz targets (clang + libFuzzer). Configure a separate build with
#   -DCMAKE_CXX_COMPILER=clang++ -DLODERA_BUILD_FUZZ=ON
# and build only the fuzz targets; scripts/test.d/20-fuzz does this. The targets take
# only sources that need the standard library (and ICU), so they build with clang 14.
option(LODERA_BUILD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(LODERA_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LODERA_BUILD_FUZZ needs clang (set CMAKE_CXX_COMPILER=clang++)")
  endif()
  add_executable(fuzz_multistatus
    ${CMAKE_SOURCE_DIR}/tests/fuzz/multistatus_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/app/src/webdav/propfind_reader.cpp
    ${CMAKE_SOURCE_DIR}/app/src/webdav/charset.cpp
    ${CMAKE_SOURCE_DIR}/app/src/core/text.cpp)
  set_target_properties(fuzz_multistatus PROPERTIES CXX_STANDARD 20)
  target_include_directories(fuzz_multistatus PRIVATE ${CMAKE_SOURCE_DIR}/app/src)
  target_compile_options(fuzz_multistatus PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(fuzz_multistatus PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_multistatus PRIVATE PkgConfig::ICU)
endif()
