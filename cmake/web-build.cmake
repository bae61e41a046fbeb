# cmake -P script: installs the front end's packages when needed and runs the
# Vite build. Called by the custom command in frontend.cmake.
#   -DWEB_DIR=<web/>  -DOUT_DIR=<output dir>  -DNPM=<npm>  -DSTAMP=<file to touch>
#   -DSERVICE_URL=<text>  -DSTORE_BUILD=<ON|OFF>
#
# Several build trees share web/node_modules, so the work is done under one
# lock per web/ directory, kept in the temporary directory.
cmake_minimum_required(VERSION 3.25)

foreach(var WEB_DIR OUT_DIR NPM STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "web-build.cmake: ${var} is not set")
  endif()
endforeach()

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(tmp_dir "$ENV{TMPDIR}")
else()
  set(tmp_dir "/tmp")
endif()
string(MD5 web_id "${WEB_DIR}")
set(lock_file "${tmp_dir}/tavrin-web-${web_id}.lock")
file(LOCK "${lock_file}" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "web-build.cmake: cannot lock ${lock_file}: ${lock_result}")
endif()

# npm records each install in node_modules/.package-lock.json: install again
# when that record is missing or older than the lock file.
set(installed "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  message(STATUS "Installing front-end packages (npm ci)")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE npm_result)
  if(NOT npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${npm_result})")
  endif()
  file(TOUCH "${installed}")
endif()

set(ENV{TAVRIN_SERVICE_URL} "${SERVICE_URL}")
set(ENV{TAVRIN_STORE_BUILD} "${STORE_BUILD}")
execute_process(
  COMMAND "${WEB_DIR}/node_modules/.bin/vite" build --outDir "${OUT_DIR}" --emptyOutDir
          --logLevel warn
  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE vite_result)
if(NOT vite_result EQUAL 0)
  message(FATAL_ERROR "vite build failed (${vite_result})")
endif()
file(TOUCH "${STAMP}")
