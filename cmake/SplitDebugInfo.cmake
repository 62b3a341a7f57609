# Splits a program's debug information from it (run with cmake -P):
#
#   -DOBJCOPY=<objcopy> -DPROGRAM=<the built program, left as it is>
#   -DSTRIP=<a copy of it>       strips the copy of its debug information and
#                                links it to <name>.debug (the name and a
#                                checksum of the debug file, GNU debuglink)
#   -DDEBUG_FILE=<path>          writes the debug information (compressed) there
#
# Either or both. The debug file is made from PROGRAM each time, the same bytes
# every time, so that a copy stripped by one run matches the debug file of
# another: an installation's programs and its .debug/ folder can be installed
# apart (components "programs" and "debug", cmake/ZepraSplitDebug.cmake).
# libbacktrace (the log's stack traces) finds the debug file through the link
# beside the program or in .debug/ beside it.
foreach(input OBJCOPY PROGRAM)
  if(NOT ${input})
    message(FATAL_ERROR "SplitDebugInfo.cmake: ${input} is not given")
  endif()
endforeach()
get_filename_component(name "${PROGRAM}" NAME)
if(STRIP)
  get_filename_component(name "${STRIP}" NAME)
endif()

function(keep_debug_info out)
  get_filename_component(folder "${out}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND "${OBJCOPY}" --only-keep-debug --compress-debug-sections=zlib
                          "${PROGRAM}" "${out}"
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

if(DEBUG_FILE)
  keep_debug_info("${DEBUG_FILE}")
endif()
if(STRIP)
  # The link names the debug file by its file name: it is made under that
  # name beside the copy, then removed.
  string(RANDOM LENGTH 8 suffix)
  set(scratch "${STRIP}.split-${suffix}")
  keep_debug_info("${scratch}/${name}.debug")
  execute_process(COMMAND "${OBJCOPY}" --strip-debug "--add-gnu-debuglink=${scratch}/${name}.debug"
                          "${STRIP}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${scratch}")
endif()
