# Starts a windowed executable where it can open no display and checks that it ends with 101
# and start-up's report of the toolkit's description, without a window and without a log.
#   cmake -DEXECUTABLE=... -DWORK_DIR=... -DCASE=unset|no-plugin -P no_display_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(environment --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
    "XDG_DATA_HOME=${WORK_DIR}/data" "XDG_RUNTIME_DIR=${WORK_DIR}")
if(CASE STREQUAL "no-plugin")
  list(APPEND environment "QT_QPA_PLATFORM=nonexistent")
  set(expected "Could not find the Qt platform plugin \"nonexistent\"")
else()
  set(expected "could not connect to display")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${environment} "${EXECUTABLE}" ${ARGUMENTS}
  RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
if(NOT code STREQUAL "101")
  message(FATAL_ERROR "exit code ${code}, expected 101; standard error:\n${errors}")
endif()
string(FIND "${errors}" "error while running the application: " at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "standard error does not begin with the report:\n${errors}")
endif()
string(FIND "${errors}" "${expected}" at)
string(REGEX MATCHALL "\n" lines "${errors}")
list(LENGTH lines line_count)
if(at EQUAL -1 OR NOT line_count EQUAL 1)
  message(FATAL_ERROR "the report is not one line naming \"${expected}\":\n${errors}")
endif()
file(GLOB_RECURSE written "${WORK_DIR}/data/*")
if(written)
  message(FATAL_ERROR "a start without a display wrote ${written}")
endif()
