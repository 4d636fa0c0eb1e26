# Builds the user interface into a folder of the build tree (cmake -P):
#   -DWEB_UI=<web_ui folder> -DNPM=<npm> -DOUT=<output folder> -DSTAMP=<stamp file>
# `npm ci` runs only when the lock file is newer than the installed modules. Builds of several
# presets share web_ui/node_modules, so the install and the build run under one lock; each
# build writes only its own output folder.
file(LOCK ${WEB_UI}/.build.lock GUARD PROCESS TIMEOUT 1800)

set(installed ${WEB_UI}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${WEB_UI}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${WEB_UI} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_UI}")
  endif()
  file(TOUCH ${installed} ${WEB_UI}/node_modules)
endif()

execute_process(COMMAND ${WEB_UI}/node_modules/.bin/vite build --outDir ${OUT} --emptyOutDir --logLevel warn
                WORKING_DIRECTORY ${WEB_UI} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vite build failed in ${WEB_UI}")
endif()
file(TOUCH ${STAMP})
