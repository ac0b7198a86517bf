# Compiles app.rc with windres and reads the resource back as rc text, so the version
# information, icon group and manifest are checked on a build machine without Windows.
# -D WINDRES=... -D PREPROCESSOR=... -D RC=... -D INCLUDE_DIRS="a|b" -D WORK_DIR=...
set(res ${WORK_DIR}/app.res)
string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
set(include_args)
foreach(dir IN LISTS include_dirs)
  list(APPEND include_args -I ${dir})
endforeach()
execute_process(
  COMMAND ${WINDRES} --preprocessor=${PREPROCESSOR} --preprocessor-arg=-E
          --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED ${include_args}
          -O res -i ${RC} -o ${res}
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "windres could not compile ${RC}: ${errors}")
endif()
execute_process(
  COMMAND ${WINDRES} -J res -i ${res} -O rc
  RESULT_VARIABLE status OUTPUT_VARIABLE rc_text ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "windres could not read ${res} back: ${errors}")
endif()

set(failures)
function(expect pattern what)
  string(REGEX MATCH "${pattern}" found "${rc_text}")
  if(NOT found)
    list(APPEND failures "${what}")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()

expect("FILEVERSION 1, 1, 6, 0\n" "file version 1,1,6,0")
expect("PRODUCTVERSION 1, 1, 6, 0\n" "product version 1,1,6,0")
expect("BLOCK \"StringFileInfo\"[ \n]*BEGIN[ \n]*BLOCK \"000004b0\"" "string table 000004b0")
expect("VALUE \"FileVersion\", \"1\\.1\\.6\"\n" "FileVersion")
expect("VALUE \"ProductVersion\", \"1\\.1\\.6\"\n" "ProductVersion")
expect("VALUE \"ProductName\", \"Kelvantor Firmware Updater\"\n" "ProductName")
expect("VALUE \"FileDescription\", \"Kelvantor Firmware Updater\"\n" "FileDescription")
expect("VALUE \"CompanyName\", \"kelvantor\"\n" "CompanyName")
expect("VALUE \"Translation\", 0x0, 1200\n" "translation neutral/1200")
# One string table only.
string(REGEX MATCHALL "BLOCK \"[0-9a-fA-F]+\"" tables "${rc_text}")
list(LENGTH tables table_count)
if(NOT table_count EQUAL 1)
  list(APPEND failures "exactly one string table (found ${table_count})")
endif()
# The icon group: six images of 16, 24, 32, 48, 64 and 256 (written as 0) pixels.
expect("RT_GROUP_ICON[^\n]*\nBEGIN\n[^\n]*Has 6 elements" "icon group of six images")
foreach(side 020 030 040 060 100 000)
  expect("\"\\\\${side}\\\\${side}\\\\000\\\\000\", 1, 32," "icon image \\${side} (octal side)")
endforeach()
expect("RT_MANIFEST" "manifest resource")
expect("name=\"\"Microsoft\\.Windows\\.Common-Controls\"\"" "common controls dependency")
expect("version=\"\"6\\.0\\.0\\.0\"\"" "common controls version 6.0.0.0")

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${RC} lacks:\n  ${text}\n--- resource read back ---\n${rc_text}")
endif()
message(STATUS "${RC}: version information, icon group and manifest as expected")
