# The compiled-in page: built from web/ into web/dist, its three files brotli-compressed
# into a generated source of lodera_core, and the compiled-in configuration's build options.

set(LODERA_WEB ${CMAKE_SOURCE_DIR}/web)
set(LODERA_PAGE_DIST ${LODERA_WEB}/dist)
# A build of the fuzz targets alone links nothing that serves the page.
if(NOT LODERA_BUILD_SHELL AND NOT LODERA_BUILD_TESTS AND NOT LODERA_BUILD_BENCH)
  set(LODERA_EMBED_PAGE OFF)
else()
  set(LODERA_EMBED_PAGE ON)
endif()

if(LODERA_EMBED_PAGE)
find_program(LODERA_NPM npm REQUIRED)
include(${CMAKE_SOURCE_DIR}/cmake/scripts/page.cmake)
lodera_page_inputs(${LODERA_WEB} LODERA_PAGE_INPUTS)

# The page is built when one of its inputs changed, and then only when their content
# differs from the one web/dist was built from.
set(LODERA_PAGE_STAMP ${CMAKE_BINARY_DIR}/generated/page.stamp)
add_custom_command(
  OUTPUT ${LODERA_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -DWEB=${LODERA_WEB} -DNPM=${LODERA_NPM} -DSTAMP=${LODERA_PAGE_STAMP}
          -P ${CMAKE_SOURCE_DIR}/cmake/scripts/page.cmake
  DEPENDS ${LODERA_PAGE_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/scripts/page.cmake
  COMMENT "Building the page from web/ when it changed"
  USES_TERMINAL
  VERBATIM)

add_executable(lodera_embed_assets ${CMAKE_SOURCE_DIR}/app/tools/embed_assets.cpp)
target_link_libraries(lodera_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(LODERA_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)
add_custom_command(
  OUTPUT ${LODERA_ASSETS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:lodera_embed_assets> -DDIST=${LODERA_PAGE_DIST}
          -DOUTPUT=${LODERA_ASSETS_SOURCE} -P ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_page.cmake
  DEPENDS lodera_embed_assets ${LODERA_PAGE_STAMP} ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_page.cmake
  COMMENT "Embedding the page from web/dist"
  VERBATIM)
target_sources(lodera_core PRIVATE ${LODERA_ASSETS_SOURCE})
endif()

# Compiled-in configuration: values of the deployment, fixed at build time.
set(LODERA_DEV_URL "http://localhost:5173" CACHE STRING "Development server of the page")
set(LODERA_FILE_HOST "https://files.lodera.example" CACHE STRING "Service host of document images and media (policy)")
set(LODERA_DRIVE_HOST "https://drive.lodera.example" CACHE STRING "Service drive host (policy)")
set(LODERA_UPDATE_ENDPOINT "https://download.lodera.example/latest.json" CACHE STRING "Update manifest address")
set(LODERA_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkRERTUxMkMyMENFRDA5QwpSV1NjME00Z0xGSGVMZkh2SUlLV0lWQy9KQStaTzh6dGcxKytidG9DUWV3VXM5b1d5c09td0t5SAo="
  CACHE STRING "Minisign public key (Base64 of the .pub file) that verifies updates")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/src/appconfig/context.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  LODERA_DEV_URL="${LODERA_DEV_URL}"
  LODERA_FILE_HOST="${LODERA_FILE_HOST}"
  LODERA_DRIVE_HOST="${LODERA_DRIVE_HOST}"
  LODERA_UPDATE_ENDPOINT="${LODERA_UPDATE_ENDPOINT}"
  LODERA_UPDATE_PUBKEY="${LODERA_UPDATE_PUBKEY}")
