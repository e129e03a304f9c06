# ochre_install_strip_archive(FILE STRIP COMPONENT)
# An installed static archive (FILE, relative to the prefix) loses its debug information and
# the compilers' notes when the install strips (cpack with CPACK_STRIP_FILES, cmake --install
# --strip): CMake strips only executables and shared libraries. Its symbols stay, so that it
# still links. STRIP may name a variable of the install script, for a tool known only once the
# build has run.
function(ochre_install_strip_archive file strip component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(archive \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\")
      message(STATUS \"Stripping debug information: \${archive}\")
      execute_process(COMMAND \"${strip}\" --strip-debug --remove-section=.comment
        --remove-section=.note --enable-deterministic-archives
        \"\${archive}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()"
    COMPONENT ${component})
endfunction()
