# How everything is compiled and linked, for each kind of build.

set(BRINDLEX_SANITIZER "" CACHE STRING "What to pass to -fsanitize=, if anything")

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_OPTIMIZE_DEPENDENCIES ON)

# Paths relative to the checkout let every checkout on a machine share one cache.
find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
    env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=10G ${CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-g1;-ffunction-sections;-fdata-sections;-fstack-protector-strong>")
add_compile_definitions(_GLIBCXX_ASSERTIONS)
add_link_options(-pthread -fstack-protector-strong -Wl,--gc-sections)

if(BRINDLEX_SANITIZER)
  add_compile_options(-O1 -fsanitize=${BRINDLEX_SANITIZER} -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${BRINDLEX_SANITIZER})
else()
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-O2>")
endif()

if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>")
  add_link_options(-static -Wl,--dynamicbase,--nxcompat,--high-entropy-va)
else()
  add_link_options(-fuse-ld=mold)
endif()

# For the project's own code. Designated initialisers leave members at their defaults on purpose.
set(BRINDLEX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# GCC is the judge of warnings; Clang only builds the fuzzers. GCC 12 raises the ones turned off here
# falsely, from inside std::string, std::vector and std::optional.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND BRINDLEX_WARNINGS -Werror -Wno-restrict -Wno-maybe-uninitialized
    -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds -Wno-free-nonheap-object)
endif()
