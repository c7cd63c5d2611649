# How everything is compiled and linked, for each kind of build.

set(BRINDLEX_SANITIZER "" CACHE STRING "What to pass to -fsanitize=, if anything")

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# Paths relative to the checkout let every checkout on a machine share one cache.
find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
    ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE})
endif()

add_compile_options(-g1 -ffunction-sections -fdata-sections)
add_compile_definitions(_GLIBCXX_ASSERTIONS)
add_link_options(-pthread -Wl,--gc-sections)

if(BRINDLEX_SANITIZER)
  add_compile_options(-O1 -fsanitize=${BRINDLEX_SANITIZER} -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${BRINDLEX_SANITIZER})
else()
  add_compile_options(-O2)
endif()

if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  add_link_options(-static -Wl,--dynamicbase,--nxcompat,--high-entropy-va)
else()
  add_link_options(-fuse-ld=mold)
endif()

# Designated initialisers leave members at their defaults on purpose, and GCC 12 sees overlaps and
# uninitialised reads inside std::string and std::optional that cannot happen.
set(BRINDLEX_WARNINGS -Wall -Wextra -Werror
  -Wno-missing-field-initializers -Wno-restrict -Wno-maybe-uninitialized)
