# The walls between the program's rooms: a source of each room that includes a header of a
# room above it does not build, because that header is not in any include folder the room
# sees; the same source including a header of a room below it builds. Each case is a probe
# outside the default build, which its test compiles.
#
#   room library | a header it may include | a header of a room above it
set(vaultmere_walls
  "vaultmere_desktop_errors|base/storage_error.h|config/app_context.h"
  "vaultmere_desktop_config|config/asset_table.h|shell/shell.h"
  "vaultmere_desktop_shell|config/app_context.h|commands/commands.h"
  "vaultmere_desktop_shell|shell/events.h|updates/updater.h"
  "vaultmere_desktop_updates|shell/shell.h|commands/command_table.h"
  "vaultmere_desktop_sign_in|shell/opener.h|models/app.h"
  "vaultmere_desktop_sign_in|errors/error.h|commands/command_table.h"
  "vaultmere_desktop_models|shell/shell.h|sign_in/google_auth.h"
  "vaultmere_desktop_models|errors/error.h|commands/commands.h"
  "vaultmere_desktop_commands|sign_in/google_auth.h|router/router.h"
  "vaultmere_desktop_router|commands/commands.h|program/setup.h"
  "vaultmere_desktop_shell_gtk|shell/window.h|router/router.h")
set(walls_dir ${CMAKE_CURRENT_BINARY_DIR}/walls)
set(wall_index 0)
foreach(wall ${vaultmere_walls})
  string(REPLACE "|" ";" wall ${wall})
  list(GET wall 0 room)
  list(GET wall 1 allowed)
  list(GET wall 2 refused)
  math(EXPR wall_index "${wall_index} + 1")
  foreach(kind allowed refused)
    set(probe walls_${wall_index}_${kind})
    file(WRITE ${walls_dir}/${probe}.cpp "#include \"${${kind}}\"\n")
    add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${walls_dir}/${probe}.cpp)
    target_link_libraries(${probe} PRIVATE ${room})
    add_test(NAME desktop_walls.${room}.${kind}.${${kind}}
             COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe})
    # Each case runs the build tool in the one build folder, which two at once can trip over.
    set_tests_properties(desktop_walls.${room}.${kind}.${${kind}} PROPERTIES RESOURCE_LOCK desktop_walls_build)
    if(kind STREQUAL "allowed")
      set_tests_properties(desktop_walls.${room}.${kind}.${${kind}} PROPERTIES LABELS desktop/walls)
    else()
      # Refused for the right reason: the header is not found, not some other fault.
      string(REPLACE "." "\\." pattern "${${kind}}: No such file or directory")
      set_tests_properties(desktop_walls.${room}.${kind}.${${kind}} PROPERTIES LABELS desktop/walls
                           PASS_REGULAR_EXPRESSION "${pattern}")
    endif()
  endforeach()
endforeach()
