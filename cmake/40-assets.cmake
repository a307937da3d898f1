# The compiled-in page: web/dist's three files, brotli-compressed into a generated source
# of lodera_core, and the compiled-in configuration's build options.

set(LODERA_PAGE_DIST ${CMAKE_SOURCE_DIR}/web/dist)
# A build of the fuzz targets alone links nothing that serves the page.
if(NOT LODERA_BUILD_SHELL AND NOT LODERA_BUILD_TESTS AND NOT LODERA_BUILD_BENCH)
  set(LODERA_EMBED_PAGE OFF)
else()
  set(LODERA_EMBED_PAGE ON)
endif()
if(LODERA_EMBED_PAGE AND NOT EXISTS ${LODERA_PAGE_DIST}/index.html)
  message(FATAL_ERROR
    "The page is not built: ${LODERA_PAGE_DIST}/index.html is missing. "
    "Run scripts/build (it builds the page with npm before the C++ build), "
    "or scripts/build.d/10-page alone, then configure again.")
endif()

if(LODERA_EMBED_PAGE)
# Re-globbed on every build, so a rebuilt page with new file names is picked up.
file(GLOB_RECURSE LODERA_PAGE_FILES CONFIGURE_DEPENDS RELATIVE ${LODERA_PAGE_DIST} ${LODERA_PAGE_DIST}/*)
list(SORT LODERA_PAGE_FILES)
set(LODERA_PAGE_DEPENDS)
foreach(f ${LODERA_PAGE_FILES})
  list(APPEND LODERA_PAGE_DEPENDS ${LODERA_PAGE_DIST}/${f})
endforeach()

add_executable(lodera_embed_assets ${CMAKE_SOURCE_DIR}/app/tools/embed_assets.cpp)
target_link_libraries(lodera_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(LODERA_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)
add_custom_command(
  OUTPUT ${LODERA_ASSETS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND lodera_embed_assets ${LODERA_ASSETS_SOURCE} ${LODERA_PAGE_DIST} ${LODERA_PAGE_FILES}
  DEPENDS lodera_embed_assets ${LODERA_PAGE_DEPENDS}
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
