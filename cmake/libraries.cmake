# Third-party libraries as targets. libraries.sh builds them into a cache outside the checkout.

if(WIN32)
  set(library_kind windows)
elseif(BRINDLEX_SANITIZER STREQUAL "thread")
  set(library_kind tsan)
else()
  set(library_kind linux)
endif()

# Sets `root` to the folder of a library, building it first if the cache lacks it.
function(provide_library name)
  set(script ${PROJECT_SOURCE_DIR}/cmake/libraries.sh)
  execute_process(COMMAND ${script} build ${library_kind} ${name} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${script} locate ${library_kind} ${name}
    OUTPUT_VARIABLE line OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "^${name}=" "" folder "${line}")
  set(root ${folder} PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/libraries/${name}.sh)
endfunction()

# A header-only library from a Debian package. Its folder is linked into one of its own, because
# the rest of /usr/include must stay hidden from the cross compiler.
function(header_library name folder)
  set(include ${PROJECT_BINARY_DIR}/third_party/${name})
  file(MAKE_DIRECTORY ${include})
  file(CREATE_LINK /usr/include/${folder} ${include}/${folder} SYMBOLIC)
  add_library(${name} INTERFACE)
  target_include_directories(${name} SYSTEM INTERFACE ${include})
endfunction()

header_library(expected tl)
header_library(nlohmann_json nlohmann)

provide_library(fmt)
add_library(fmt STATIC ${root}/src/format.cc)
target_include_directories(fmt SYSTEM PUBLIC ${root}/include)

provide_library(openssl)
add_library(openssl INTERFACE)
target_include_directories(openssl SYSTEM INTERFACE ${root}/include)
target_link_libraries(openssl INTERFACE ${root}/lib/libssl.a ${root}/lib/libcrypto.a
  "$<$<PLATFORM_ID:Windows>:ws2_32;crypt32;bcrypt>")

set(root /usr/src/googletest/googletest)
add_library(gtest STATIC EXCLUDE_FROM_ALL ${root}/src/gtest-all.cc ${root}/src/gtest_main.cc)
target_include_directories(gtest SYSTEM PUBLIC ${root}/include PRIVATE ${root})

# libcurl, with the libraries it is built on. c-ares is also used directly. As an imported archive
# it is linked before what it needs, which the Windows linker insists on.
provide_library(curl)
add_library(curl STATIC IMPORTED)
set_target_properties(curl PROPERTIES IMPORTED_LOCATION ${root}/lib/libcurl.a)
target_include_directories(curl INTERFACE ${root}/include)
foreach(library IN ITEMS nghttp2 cares zlib)
  provide_library(${library})
  file(GLOB archives ${root}/lib/*.a)
  target_include_directories(curl INTERFACE ${root}/include)
  target_link_libraries(curl INTERFACE ${archives})
endforeach()
target_compile_definitions(curl INTERFACE CURL_STATICLIB CARES_STATICLIB)
target_link_libraries(curl INTERFACE openssl "$<$<PLATFORM_ID:Windows>:iphlpapi;bcrypt;ws2_32>")
