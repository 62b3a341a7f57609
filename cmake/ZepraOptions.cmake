# Interface targets that every project target links PRIVATE.
add_library(zepra_warnings INTERFACE)
if(MSVC)
  target_compile_options(zepra_warnings INTERFACE /W4 $<$<BOOL:${ZEPRA_WERROR}>:/WX>)
else()
  target_compile_options(zepra_warnings INTERFACE -Wall -Wextra -Wpedantic
                         -Wno-missing-field-initializers
                         $<$<BOOL:${ZEPRA_WERROR}>:-Werror>)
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
