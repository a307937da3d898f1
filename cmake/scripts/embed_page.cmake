# Embeds the built page: runs the embedding tool on every file of DIST (its hidden
# files aside) and replaces OUTPUT only when the source it writes differs, so that an
# unchanged page compiles and links nothing again.
#   cmake -DTOOL=<embed tool> -DDIST=<web/dist> -DOUTPUT=<file.cpp> -P embed_page.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "no page in ${DIST}: its build did not run")
endif()
execute_process(COMMAND ${TOOL} ${OUTPUT}.new ${DIST} ${files} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "embedding the page from ${DIST} failed")
endif()
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
