# zepra_install_without_debug_info(<target>): installs the program or module
# <target> into the root of the installation without its debug information
# (component "programs") and that information into .debug/<file name>.debug
# beside it (component "debug"), so that the installed programs are small and
# their stack traces can still be resolved where the debug files are kept.
# The built files keep theirs: the tests run them as they are.
# `cmake --install <build> --prefix <folder>` installs both components;
# `--component programs` the programs alone. Elsewhere than on ELF systems
# (Windows), or without objcopy, the program is installed as it was built.
function(zepra_install_without_debug_info target)
  install(TARGETS ${target} RUNTIME DESTINATION . COMPONENT programs
                            LIBRARY DESTINATION . COMPONENT programs)
  if(WIN32 OR APPLE OR NOT CMAKE_OBJCOPY)
    return()
  endif()
  set(split "${PROJECT_SOURCE_DIR}/cmake/SplitDebugInfo.cmake")
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DOBJCOPY=${CMAKE_OBJCOPY}\"
                  \"-DPROGRAM=$<TARGET_FILE:${target}>\" \"-DSTRIP=${installed}\"
                  -P \"${split}\" COMMAND_ERROR_IS_FATAL ANY)"
          COMPONENT programs)
  install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DOBJCOPY=${CMAKE_OBJCOPY}\"
                  \"-DPROGRAM=$<TARGET_FILE:${target}>\"
                  \"-DDEBUG_FILE=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/.debug/$<TARGET_FILE_NAME:${target}>.debug\"
                  -P \"${split}\" COMMAND_ERROR_IS_FATAL ANY)
                message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/.debug/$<TARGET_FILE_NAME:${target}>.debug\")"
          COMPONENT debug)
endfunction()
