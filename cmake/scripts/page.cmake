# The page's build from web/ into web/dist. Included, it defines the list of the build's
# inputs; run with `cmake -DWEB=<web> -DNPM=<npm> -DSTAMP=<file> -P page.cmake`, it builds
# the page unless web/dist was built from inputs of the same content (another build
# folder may have built it already), then touches STAMP.

# Everything `tsc --noEmit && vite build` reads from web/, node_modules aside.
function(lodera_page_inputs web out)
  # A new or removed source configures again (a script run has nothing to configure).
  set(again CONFIGURE_DEPENDS)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(again)
  endif()
  file(GLOB_RECURSE found ${again} ${web}/src/* ${web}/chromium/*)
  foreach(name index.html package.json package-lock.json tsconfig.json vite.config.ts vitest.chromium.config.ts)
    if(EXISTS ${web}/${name})
      list(APPEND found ${web}/${name})
    endif()
  endforeach()
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

cmake_minimum_required(VERSION 3.25)
lodera_page_inputs(${WEB} inputs)
set(digest "")
foreach(file ${inputs})
  file(SHA256 ${file} sum)
  file(RELATIVE_PATH name ${WEB} ${file})
  string(APPEND digest "${sum}  ${name}\n")
endforeach()
string(SHA256 digest "${digest}")

set(record ${WEB}/dist/.inputs-sha256)
set(built "")
if(EXISTS ${record} AND EXISTS ${WEB}/dist/index.html)
  file(READ ${record} built)
  string(STRIP "${built}" built)
endif()

if(NOT built STREQUAL digest)
  # The packages, when the lock file changed since they were installed.
  if(NOT EXISTS ${WEB}/node_modules/.package-lock.json
     OR ${WEB}/package-lock.json IS_NEWER_THAN ${WEB}/node_modules/.package-lock.json)
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "npm ci in ${WEB} failed")
    endif()
  endif()
  execute_process(COMMAND ${NPM} run --silent build WORKING_DIRECTORY ${WEB} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the page's build (npm run build in ${WEB}) failed")
  endif()
  file(WRITE ${record} "${digest}\n")
endif()
file(TOUCH ${STAMP})
