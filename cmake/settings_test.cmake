# cmake -P settings_test.cmake checks the warnings that settings.cmake gives. Each row configures
# the settings alone, in a child of this script, and looks for one warning in what it says.
cmake_minimum_required(VERSION 3.25)

if(DEFINED child)
  include("${CMAKE_CURRENT_LIST_DIR}/build_settings.cmake")
  include("${CMAKE_CURRENT_LIST_DIR}/settings.cmake")
  return()
endif()

set(unusable "so the program can never update itself")
set(example "BRINDLEX_UPDATE_FEED is still an example value")
set(feed "-DBRINDLEX_UPDATE_FEED=https://updates.makers.test/latest.json")
set(no_feed "-DBRINDLEX_UPDATE_FEED=")
set(key "-DBRINDLEX_UPDATE_KEY=RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3")
set(no_key "-DBRINDLEX_UPDATE_KEY=")

# build|feed|key|"warns"/"silent"|the text
set(rows
  "release|${feed}|${no_key}|warns|BRINDLEX_UPDATE_FEED is set but BRINDLEX_UPDATE_KEY is empty"
  "release|${no_feed}|${key}|warns|BRINDLEX_UPDATE_KEY is set but BRINDLEX_UPDATE_FEED is empty"
  "release|-Ddefault_feed=1|${no_key}|warns|${unusable}"
  "release|-Ddefault_feed=1|${no_key}|warns|${example}"
  "release|${feed}|${key}|silent|${unusable}"
  "release|${feed}|${key}|silent|BRINDLEX_UPDATE_FEED is still"
  "release|${no_feed}|${no_key}|silent|${unusable}"
  "development|${feed}|${no_key}|silent|${unusable}"
  "development|${no_feed}|${key}|silent|${unusable}")

foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 build)
  list(GET fields 1 feed_argument)
  list(GET fields 2 key_argument)
  list(GET fields 3 expected)
  list(GET fields 4 text)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -Dchild=1 "-DBRINDLEX_BUILD=${build}" "${feed_argument}"
      "${key_argument}" -P "${CMAKE_CURRENT_LIST_FILE}"
    RESULT_VARIABLE status ERROR_VARIABLE said OUTPUT_VARIABLE said)
  string(REGEX REPLACE "[ \n]+" " " said "${said}")
  string(FIND "${said}" "${text}" found)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${row}: the settings failed: ${said}")
  elseif(expected STREQUAL "warns" AND found EQUAL -1)
    message(SEND_ERROR "${row}: no warning \"${text}\" in: ${said}")
  elseif(expected STREQUAL "silent" AND NOT found EQUAL -1)
    message(SEND_ERROR "${row}: an unexpected warning: ${said}")
  endif()
endforeach()
