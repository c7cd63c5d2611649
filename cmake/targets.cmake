# brindlex_library(name [DEPS ...] [LINUX_DEPS ...] [WINDOWS_DEPS ...] [TEST_DEPS ...])
#
# Makes a library of the current folder, whose files are sorted by their names:
#
#   *_linux.cc, linux/       only on Linux
#   *_windows.cc, windows/   only on Windows
#   testing/                 the library <name>_testing: fakes, which only tests may link
#   *_test.cc                the test program <name>_test
function(brindlex_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPS;LINUX_DEPS;WINDOWS_DEPS;TEST_DEPS")
  if(WIN32)
    set(system windows)
    set(other_system linux)
    list(APPEND arg_DEPS ${arg_WINDOWS_DEPS})
  else()
    set(system linux)
    set(other_system windows)
    list(APPEND arg_DEPS ${arg_LINUX_DEPS})
  endif()

  file(GLOB sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    *.cc ${system}/*.cc testing/*.cc)
  list(FILTER sources EXCLUDE REGEX "_${other_system}(_test)?\\.cc$")
  set(tests ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  set(fakes ${sources})
  list(FILTER fakes INCLUDE REGEX "^testing/")
  list(FILTER sources EXCLUDE REGEX "^testing/")

  _brindlex_archive(${name} "${sources}" ${arg_DEPS})
  _brindlex_archive(${name}_testing "${fakes}" ${name} gtest ${arg_TEST_DEPS})

  if(tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${BRINDLEX_WARNINGS})
    target_link_libraries(${name}_test PRIVATE ${name}_testing base_testing)
    add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

function(_brindlex_archive name sources)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_compile_options(${name} PRIVATE ${BRINDLEX_WARNINGS})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${ARGN})
endfunction()
