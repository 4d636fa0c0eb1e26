# The page's tests: unit tests on jsdom and the walks that drive Debian's Chromium through the
# built page with the fake shell. One setup step installs the npm packages when needed and
# builds the page into the build tree; the walks write their screenshots and call logs to
# <build>/ui-artifacts/<walk>/, where the contract replay reads the calls after them. Every
# preset that builds the tests has them; scripts/test runs them with its first preset only.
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

set(web_ui_walks auth first_run settings main_views hostile_names)
foreach(walk ${web_ui_walks})
  add_test(NAME web_ui_e2e_${walk} COMMAND node e2e/walks/${walk}.mjs WORKING_DIRECTORY ${web_ui_dir})
  set_tests_properties(web_ui_e2e_${walk} PROPERTIES
    FIXTURES_REQUIRED web_ui FIXTURES_SETUP web_ui_calls LABELS web_ui TIMEOUT 300
    ENVIRONMENT "VAULTMERE_UI_DIST=${web_ui_dist};VAULTMERE_UI_ARTIFACTS=${web_ui_artifacts}")
endforeach()

# The walks' calls replayed through the program's dispatcher once every walk has logged them.
add_executable(test_web_ui_contract_replay ${CMAKE_CURRENT_SOURCE_DIR}/desktop/contract/walk_replay.cpp)
target_link_libraries(test_web_ui_contract_replay PRIVATE vaultmere_test_support_desktop vaultmere_test_main vaultmere_warnings)
string(REPLACE ";" "," web_ui_walk_names "${web_ui_walks}")
add_test(NAME web_ui_contract_replay COMMAND test_web_ui_contract_replay)
set_tests_properties(web_ui_contract_replay PROPERTIES
  FIXTURES_REQUIRED web_ui_calls LABELS web_ui TIMEOUT 300
  ENVIRONMENT "VAULTMERE_UI_ARTIFACTS=${web_ui_artifacts};VAULTMERE_UI_WALKS=${web_ui_walk_names}")
