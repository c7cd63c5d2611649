# How the makers' settings in settings.cmake are declared, and what a release build warns about.
# Also read by settings_test.cmake, in script mode.

# brindlex_setting(NAME constant default)
# A value of the makers', overridden with -DBRINDLEX_<NAME>=... and read in C++ from
# "build_settings.h" as brindlex::build_settings::<constant>. CMake's cache cannot hold a line
# break, and cuts a value at the first one when it is read again, so a value of several lines (a
# PEM key) is given with "\n" in place of each break.
function(brindlex_setting name constant default)
  if(NOT DEFINED BRINDLEX_${name})
    set(BRINDLEX_${name} "${default}")
  endif()
  set(BRINDLEX_${name} "${BRINDLEX_${name}}" PARENT_SCOPE)
  string(REPLACE "\\n" "\n" value "${BRINDLEX_${name}}")
  if(BRINDLEX_BUILD STREQUAL "release" AND (value MATCHES "example"
      OR (name STREQUAL "VERIFICATION_KEY" AND value STREQUAL default)))
    message(WARNING "BRINDLEX_${name} is still an example value in a release build: "
      "set it with -DBRINDLEX_${name}=... before shipping")
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY BRINDLEX_SETTINGS
    "inline constexpr std::string_view ${constant} = R\"~(${value})~\";\n")
endfunction()

# brindlex_settings_together(NAME OTHER consequence)
# Two settings that work only as a pair: a release build warns when one is set and the other empty.
function(brindlex_settings_together name other consequence)
  if(NOT BRINDLEX_BUILD STREQUAL "release")
    return()
  endif()
  foreach(pair IN ITEMS "${name};${other}" "${other};${name}")
    list(GET pair 0 given)
    list(GET pair 1 missing)
    if(BRINDLEX_${missing} STREQUAL "" AND NOT BRINDLEX_${given} STREQUAL "")
      message(WARNING "BRINDLEX_${given} is set but BRINDLEX_${missing} is empty in a release "
        "build, so ${consequence}: set both, or neither")
    endif()
  endforeach()
endfunction()
