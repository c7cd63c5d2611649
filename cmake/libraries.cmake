# The third-party libraries, as targets to name under DEPS:
#
#   fmt expected nlohmann_json asio openssl curl cares zlib minizip brotli re2 gtest
#
# lwIP is compiled with its user's options, so only its sources are offered, at ${lwip_ROOT}.
# libraries.sh builds whatever its cache, outside the checkout, still lacks.

if(WIN32)
  set(flavour windows)
elseif(BRINDLEX_SANITIZER STREQUAL "thread")
  set(flavour tsan)
else()
  set(flavour linux)
endif()

file(GLOB recipes "${CMAKE_CURRENT_LIST_DIR}/libraries/*.sh")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${recipes})
execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/libraries.sh" build ${flavour}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/libraries.sh" locate ${flavour}
  OUTPUT_VARIABLE located COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" located "${located}")
foreach(line IN LISTS located)
  string(REGEX MATCH "^([^=]+)=(.*)$" line "${line}")
  set(${CMAKE_MATCH_1}_ROOT "${CMAKE_MATCH_2}")
endforeach()

# A library built by libraries.sh.
function(prebuilt_library name root)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ARCHIVES;DEFINES;DEPS;WINDOWS_DEPS")
  list(TRANSFORM arg_ARCHIVES REPLACE ".+" "${root}/lib/lib\\0.a")
  # As an imported archive it is linked before what it needs, which the Windows linker insists on.
  list(POP_FRONT arg_ARCHIVES first)
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${first}")
  target_include_directories(${name} SYSTEM INTERFACE "${root}/include")
  target_compile_definitions(${name} INTERFACE ${arg_DEFINES})
  target_link_libraries(${name} INTERFACE ${arg_ARCHIVES} ${arg_DEPS})
  set_property(TARGET ${name} PROPERTY BRINDLEX_THIRD_PARTY ON)
  if(WIN32)
    target_link_libraries(${name} INTERFACE ${arg_WINDOWS_DEPS})
  endif()
endfunction()

# A header-only Debian package. Its headers are linked into a folder of their own, because the
# cross compiler must not see the rest of /usr/include.
function(header_library name)
  set(folder "${PROJECT_BINARY_DIR}/third_party/${name}")
  file(MAKE_DIRECTORY "${folder}")
  foreach(entry IN LISTS ARGN)
    file(CREATE_LINK "/usr/include/${entry}" "${folder}/${entry}" SYMBOLIC)
  endforeach()
  add_library(${name} INTERFACE)
  target_include_directories(${name} SYSTEM INTERFACE "${folder}")
  set_property(TARGET ${name} PROPERTY BRINDLEX_THIRD_PARTY ON)
endfunction()

prebuilt_library(openssl "${openssl_ROOT}" ARCHIVES ssl crypto WINDOWS_DEPS ws2_32 crypt32 bcrypt)
prebuilt_library(zlib "${zlib_ROOT}" ARCHIVES z)
prebuilt_library(minizip "${zlib_ROOT}" ARCHIVES minizip DEPS zlib)
prebuilt_library(brotli "${brotli_ROOT}" ARCHIVES brotlienc brotlidec brotlicommon)
prebuilt_library(re2 "${re2_ROOT}" ARCHIVES re2)
prebuilt_library(nghttp2 "${nghttp2_ROOT}" ARCHIVES nghttp2 DEFINES NGHTTP2_STATICLIB)
prebuilt_library(cares "${cares_ROOT}" ARCHIVES cares DEFINES CARES_STATICLIB
  WINDOWS_DEPS ws2_32 iphlpapi)
prebuilt_library(curl "${curl_ROOT}" ARCHIVES curl DEFINES CURL_STATICLIB
  DEPS nghttp2 cares openssl zlib WINDOWS_DEPS ws2_32 iphlpapi secur32)

header_library(expected tl)
header_library(nlohmann_json nlohmann)
header_library(asio asio asio.hpp)
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  target_link_libraries(asio INTERFACE ws2_32 mswsock)
endif()

add_library(fmt STATIC "${fmt_ROOT}/src/format.cc")
target_include_directories(fmt SYSTEM PUBLIC "${fmt_ROOT}/include")
set_property(TARGET fmt PROPERTY BRINDLEX_THIRD_PARTY ON)

set(googletest /usr/src/googletest)
add_library(gtest STATIC
  ${googletest}/googletest/src/gtest-all.cc ${googletest}/googlemock/src/gmock-all.cc)
target_include_directories(gtest
  SYSTEM PUBLIC ${googletest}/googletest/include ${googletest}/googlemock/include
  PRIVATE ${googletest}/googletest ${googletest}/googlemock)
add_library(gtest_main STATIC ${googletest}/googletest/src/gtest_main.cc)
target_link_libraries(gtest_main PUBLIC gtest)
