# The page's tests: unit tests on jsdom and the walks that drive Debian's Chromium through the
# built page with the fake shell. One setup step installs the npm packages when needed and
# builds the page into the build tree; the walks write their screenshots and call logs to
# <build>/ui-artifacts/<walk>/. Off under the sanitizers (nothing native runs in them).
if(VAULTMERE_SANITIZE)
  return()
endif()
find_program(VAULTMERE_NPM npm)
if(NOT VAULTMERE_NPM)
  message(WARNING "npm not found: the page's tests are not registered (scripts/bootstrap installs it)")
  return()
endif()

set(web_ui_dir ${CMAKE_SOURCE_DIR}/web_ui)
set(web_ui_dist ${CMAKE_BINARY_DIR}/ui-dist)
set(web_ui_artifacts ${CMAKE_BINARY_DIR}/ui-artifacts)

add_test(NAME web_ui_prepare COMMAND ${web_ui_dir}/scripts/prepare ${web_ui_dist} WORKING_DIRECTORY ${web_ui_dir})
set_tests_properties(web_ui_prepare PROPERTIES FIXTURES_SETUP web_ui LABELS web_ui TIMEOUT 600)

add_test(NAME web_ui_unit COMMAND sh -c "npx tsc --noEmit -p . && npx vitest run" WORKING_DIRECTORY ${web_ui_dir})
set_tests_properties(web_ui_unit PROPERTIES FIXTURES_REQUIRED web_ui LABELS web_ui TIMEOUT 600)

foreach(walk auth first_run settings main_views)
  add_test(NAME web_ui_e2e_${walk} COMMAND node e2e/walks/${walk}.mjs WORKING_DIRECTORY ${web_ui_dir})
  set_tests_properties(web_ui_e2e_${walk} PROPERTIES
    FIXTURES_REQUIRED web_ui LABELS web_ui TIMEOUT 300
    ENVIRONMENT "VAULTMERE_UI_DIST=${web_ui_dist};VAULTMERE_UI_ARTIFACTS=${web_ui_artifacts}")
endforeach()
