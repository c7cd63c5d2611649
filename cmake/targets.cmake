# The functions that declare components. A component is a folder with a CMakeLists.txt; it owns the
# files below it, down to the next such folder, and their names say what they are:
#
#   *_linux.cc, linux/       built only for Linux; *_linux_test.cc likewise
#   *_windows.cc, windows/   built only for Windows; *_windows_test.cc likewise
#   *_test.cc                the test program <name>_test
#   testing/                 fakes and fixtures: the library <name>_testing
#
# All functions take DEPS, LINUX_DEPS and WINDOWS_DEPS. A file may include only the headers of its
# target's dependencies, direct or not; check_includes.cmake fails the build otherwise. Tests, test
# libraries and fuzzers also get the fakes of everything they depend on.

set(dependency_keywords DEPS LINUX_DEPS WINDOWS_DEPS)
if(WIN32)
  set(this_system WINDOWS)
  set(other_system linux)
else()
  set(this_system LINUX)
  set(other_system windows)
endif()

# brindlex_library(name [DEPS ...] [TEST_DEPS ...])
function(brindlex_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "${dependency_keywords};TEST_DEPS")
  _brindlex_find_files(sources fakes tests)

  add_library(${name} STATIC "${PROJECT_BINARY_DIR}/generated/empty.cc" ${sources})
  _brindlex_register(${name} ${arg_DEPS} ${arg_${this_system}_DEPS})
  set_property(TARGET ${name} PROPERTY BRINDLEX_FOLDER "${CMAKE_CURRENT_SOURCE_DIR}")

  if(fakes)
    add_library(${name}_testing STATIC "${PROJECT_BINARY_DIR}/generated/empty.cc" ${fakes})
    _brindlex_register_for_tests(${name}_testing ${name} gtest ${arg_TEST_DEPS})
    set_property(TARGET ${name}_testing
      PROPERTY BRINDLEX_FOLDER "${CMAKE_CURRENT_SOURCE_DIR}/testing")
  endif()

  if(tests)
    add_executable(${name}_test ${tests})
    _brindlex_register_for_tests(${name}_test ${name} gtest_main ${arg_TEST_DEPS})
    # Tests start in their component's folder, so testdata/ is found by a relative path.
    add_test(NAME ${name}_test COMMAND ${name}_test --gtest_brief=1
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()

# brindlex_program(name [SOURCES ...] [DEPS ...] [GUI] [FOR_TESTS])
# Without SOURCES it takes the folder's files; with them, the folder's library leaves them out.
# GUI selects Windows' windowed subsystem. Only a program FOR_TESTS may use fakes.
function(brindlex_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GUI;FOR_TESTS" "" "${dependency_keywords};SOURCES")
  if(arg_SOURCES)
    _brindlex_claim(sources ${arg_SOURCES})
  else()
    _brindlex_find_files(sources fakes tests)
  endif()

  add_executable(${name} ${sources})
  set_target_properties(${name} PROPERTIES WIN32_EXECUTABLE ${arg_GUI}
    BRINDLEX_FOR_TESTS ${arg_FOR_TESTS} BRINDLEX_FOLDER "${CMAKE_CURRENT_SOURCE_DIR}")
  _brindlex_register(${name} ${arg_DEPS} ${arg_${this_system}_DEPS})
endfunction()

# brindlex_test_dll(name SOURCES ... [DEPS ...] [OUTPUT_NAME file] [USED_BY test...])
# A DLL in bin/ that stands in for one that Wine lacks. Nothing is built for Linux.
function(brindlex_test_dll name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_NAME" "${dependency_keywords};SOURCES;USED_BY")
  _brindlex_claim(sources ${arg_SOURCES})
  if(NOT WIN32)
    return()
  endif()

  add_library(${name} SHARED ${sources})
  set_target_properties(${name} PROPERTIES PREFIX "" BRINDLEX_FOR_TESTS ON
    BRINDLEX_FOLDER "${CMAKE_CURRENT_SOURCE_DIR}")
  if(arg_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${arg_OUTPUT_NAME})
  endif()
  _brindlex_register(${name} ${arg_DEPS} ${arg_WINDOWS_DEPS})
  foreach(test IN LISTS arg_USED_BY)
    add_dependencies(${test} ${name})
  endforeach()
endfunction()

# brindlex_fuzzer(name [DEPS ...])
# Builds tests/fuzz/<name>_fuzzer.cc: with libFuzzer in the fuzz preset, and in the other Linux
# presets as a test that replays the inputs kept in tests/fuzz/corpus/<name>/.
function(brindlex_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "${dependency_keywords}")
  if(WIN32)
    return()
  endif()

  set(folder "${PROJECT_SOURCE_DIR}/tests/fuzz")
  add_executable(${name}_fuzzer "${folder}/${name}_fuzzer.cc")
  _brindlex_register_for_tests(${name}_fuzzer ${arg_DEPS} ${arg_LINUX_DEPS})
  set_property(TARGET ${name}_fuzzer PROPERTY BRINDLEX_FOLDER "${folder}")
  if(BRINDLEX_SANITIZER MATCHES "fuzzer")
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name}_fuzzer PRIVATE fuzz_replay)
    add_test(NAME ${name}_fuzzer COMMAND ${name}_fuzzer "${folder}/corpus/${name}")
  endif()
endfunction()

# Adds every component at or below the given top-level folders, then ties them together.
function(brindlex_add_components)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/generated/empty.cc" CONTENT "")
  foreach(top IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${top}/CMakeLists.txt")
    list(FILTER lists EXCLUDE REGEX "/node_modules/")
    list(TRANSFORM lists REPLACE "/CMakeLists.txt$" "")
    list(APPEND components ${lists})
  endforeach()
  list(SORT components)
  foreach(component IN LISTS components)
    add_subdirectory("${component}")
  endforeach()

  get_property(targets GLOBAL PROPERTY BRINDLEX_TARGETS)
  foreach(target IN LISTS targets)
    _brindlex_finish(${target})
    _brindlex_list_carried(${target})
  endforeach()
endfunction()

# Writes carried/<program>.txt: the third-party libraries (those marked BRINDLEX_THIRD_PARTY) that
# a shipped program carries, a name a line, for the notices that go with it. A component that
# compiles third-party sources of its own names them in its BRINDLEX_CARRIES property.
function(_brindlex_list_carried target)
  get_target_property(type ${target} TYPE)
  get_target_property(for_tests ${target} BRINDLEX_FOR_TESTS)
  if(NOT type STREQUAL "EXECUTABLE" OR for_tests)
    return()
  endif()
  _brindlex_reachable(${target} reached)
  set(pending "")
  set(carried "")
  foreach(other IN LISTS reached)
    get_property(deps TARGET ${other} PROPERTY BRINDLEX_DEPS)
    get_property(own TARGET ${other} PROPERTY BRINDLEX_CARRIES)
    list(APPEND pending ${deps})
    list(APPEND carried ${own})
  endforeach()
  while(pending)
    list(POP_FRONT pending next)
    if(next IN_LIST carried OR NOT TARGET ${next})
      continue()
    endif()
    get_target_property(third_party ${next} BRINDLEX_THIRD_PARTY)
    if(NOT third_party)
      continue()
    endif()
    list(APPEND carried ${next})
    get_target_property(links ${next} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES carried)
  list(SORT carried)
  list(JOIN carried "\n" text)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/carried/${target}.txt" CONTENT "${text}\n")
endfunction()

function(_brindlex_find_files sources_out fakes_out tests_out)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" *.cc *.c *.h)
  foreach(component IN LISTS components)
    file(RELATIVE_PATH below "${CMAKE_CURRENT_SOURCE_DIR}" "${component}")
    if(below)
      list(FILTER files EXCLUDE REGEX "^${below}/")
    endif()
  endforeach()
  list(FILTER files EXCLUDE
    REGEX "(^|/)(${other_system}|node_modules)/|_${other_system}(_test)?\\.[a-z]+$")

  set(tests ${files})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  list(FILTER files EXCLUDE REGEX "_test\\.cc$")
  set(fakes ${files})
  list(FILTER fakes INCLUDE REGEX "(^|/)testing/")
  list(FILTER files EXCLUDE REGEX "(^|/)testing/")
  set(sources ${files})

  foreach(kind sources fakes tests)
    list(TRANSFORM ${kind} PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
    set(${${kind}_out} ${${kind}} PARENT_SCOPE)
  endforeach()
endfunction()

# Reserves files for one target, and keeps those meant for this system.
function(_brindlex_claim sources_out)
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file NORMALIZE OUTPUT_VARIABLE path)
    set_property(GLOBAL APPEND PROPERTY BRINDLEX_CLAIMED "${path}")
    if(NOT file MATCHES "(^|/)${other_system}/|_${other_system}\\.[a-z]+$")
      list(APPEND kept "${path}")
    endif()
  endforeach()
  set(${sources_out} ${kept} PARENT_SCOPE)
endfunction()

function(_brindlex_register target)
  set_property(GLOBAL APPEND PROPERTY BRINDLEX_TARGETS ${target})
  set_property(TARGET ${target} PROPERTY BRINDLEX_DEPS ${ARGN})
  target_link_libraries(${target} PUBLIC ${ARGN})
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${BRINDLEX_WARNINGS}>")
  target_include_directories(${target}
    PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
endfunction()

function(_brindlex_register_for_tests target)
  _brindlex_register(${target} ${ARGN})
  set_property(TARGET ${target} PROPERTY BRINDLEX_FOR_TESTS ON)
endfunction()

# The project's targets that `target` reaches, itself included, with their fakes if it is for tests.
function(_brindlex_reachable target out)
  get_target_property(for_tests ${target} BRINDLEX_FOR_TESTS)
  set(pending ${target})
  set(reached "")
  while(pending)
    list(POP_FRONT pending next)
    if(next IN_LIST reached OR NOT next IN_LIST targets)
      continue()
    endif()
    list(APPEND reached ${next})
    get_property(deps TARGET ${next} PROPERTY BRINDLEX_DEPS)
    list(APPEND pending ${deps})
    if(for_tests)
      list(APPEND pending ${next}_testing)
    endif()
  endwhile()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# The part of a target's definition that needs to know all the others.
function(_brindlex_finish target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(type ${target} TYPE)
  get_target_property(for_tests ${target} BRINDLEX_FOR_TESTS)
  if(type STREQUAL "STATIC_LIBRARY")
    get_property(claimed GLOBAL PROPERTY BRINDLEX_CLAIMED)
    list(REMOVE_ITEM sources ${claimed} "")
    set_property(TARGET ${target} PROPERTY SOURCES ${sources})
  endif()

  _brindlex_reachable(${target} reached)
  foreach(other IN LISTS reached)
    get_property(folder TARGET ${other} PROPERTY BRINDLEX_FOLDER)
    list(APPEND allowed ${folder})
    if(other MATCHES "_testing$" AND NOT other STREQUAL target)
      if(NOT for_tests)
        message(FATAL_ERROR "${target} is shipped, but depends on the fakes in ${other}")
      endif()
      target_link_libraries(${target} PUBLIC ${other})
    endif()
  endforeach()

  list(FILTER sources INCLUDE REGEX "\\.(cc|h)$")
  list(FILTER sources EXCLUDE REGEX "^${PROJECT_BINARY_DIR}/")
  list(FILTER sources INCLUDE REGEX "^${PROJECT_SOURCE_DIR}/")
  set(manifest "${PROJECT_BINARY_DIR}/includes/${target}.cmake")
  file(CONFIGURE OUTPUT "${manifest}" @ONLY CONTENT [[
    set(target "@target@")
    set(root "@PROJECT_SOURCE_DIR@")
    set(sources "@sources@")
    set(allowed "@allowed@")
  ]])
  set(checker "${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake")
  add_custom_command(OUTPUT "${manifest}.checked" DEPENDS "${manifest}" "${checker}" ${sources}
    COMMAND "${CMAKE_COMMAND}" "-Dmanifest=${manifest}" -P "${checker}"
    COMMENT "Checking the includes of ${target}" VERBATIM)
  add_custom_target(${target}_includes DEPENDS "${manifest}.checked")
  add_dependencies(${target} ${target}_includes)
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/build_settings.cmake")

function(_brindlex_write_settings)
  get_property(constants GLOBAL PROPERTY BRINDLEX_SETTINGS)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/generated/build_settings.h" @ONLY CONTENT [[
// Generated from cmake/settings.cmake.
#pragma once

#include <string_view>

namespace brindlex::build_settings {

@constants@
}  // namespace brindlex::build_settings
]])
endfunction()
cmake_language(DEFER CALL _brindlex_write_settings)
