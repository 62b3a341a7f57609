# Interface targets that every project target links PRIVATE.
add_library(zepra_warnings INTERFACE)
if(MSVC)
  target_compile_options(zepra_warnings INTERFACE /W4 $<$<BOOL:${ZEPRA_WERROR}>:/WX>)
else()
  target_compile_options(zepra_warnings INTERFACE -Wall -Wextra -Wpedantic
                         -Wno-missing-field-initializers
                         $<$<BOOL:${ZEPRA_WERROR}>:-Werror>)
  # GCC 12 at -O3 reports overlapping copies inside std::string concatenation
  # (a false positive of its -Wrestrict, fixed in GCC 13): Release builds with
  # warnings as errors would fail on library code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(zepra_warnings INTERFACE -Wno-restrict)
  endif()
endif()

add_library(zepra_sanitizers INTERFACE)
if(ZEPRA_SANITIZE STREQUAL "address")
  target_compile_options(zepra_sanitizers INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(zepra_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(ZEPRA_SANITIZE STREQUAL "thread")
  target_compile_options(zepra_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zepra_sanitizers INTERFACE -fsanitize=thread)
elseif(NOT ZEPRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZEPRA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Sanitizer flags must reach every object of the program, so they apply globally.
if(NOT ZEPRA_SANITIZE STREQUAL "")
  link_libraries(zepra_sanitizers)
endif()

# Adds the project's standard settings to a target.
function(zepra_target_defaults target)
  target_link_libraries(${target} PRIVATE zepra_warnings)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
endfunction()
