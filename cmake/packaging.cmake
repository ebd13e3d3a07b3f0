# Installing the tool: `cmake --install` and the Debian package `make package`
# builds from the same rules.
include(GNUInstallDirs)

install(TARGETS plim-tts RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# bash-completion loads a command's completion on demand from a file named
# after the command.
install(FILES ${CMAKE_SOURCE_DIR}/assets/completion.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME plim-tts)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The man page is the --help text, so it can never drift from the binary.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(HELP2MAN AND GZIP)
  set(manpage ${CMAKE_BINARY_DIR}/man/plim-tts.1)
  add_custom_command(
    OUTPUT ${manpage}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    # The help text carries UTF-8 dashes; help2man's default locale turns them into "?".
    COMMAND ${HELP2MAN} --locale=C.UTF-8 --no-info --section=1
            "--name=speak text to a human listener through a shared player that proves playback"
            --output=${manpage} $<TARGET_FILE:plim-tts>
    # -n keeps the name and time stamp out, so the same page gives the same bytes.
    COMMAND ${GZIP} -9nf ${manpage}
    DEPENDS plim-tts
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${manpage}.gz)
  install(FILES ${manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man or gzip not found: no man page (scripts/install-deps.sh installs them)")
endif()

set(PLIM_PACKAGE_MAINTAINER "plim-tts maintainers <plim-tts@plim.internal>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plim-tts)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-to-speech for AI agent threads, with a shared player that proves playback")
set(CPACK_PACKAGE_DESCRIPTION
    "plim-tts sends text to a speech service, keeps a clip history and plays every thread's clips through one shared background player whose page reports what really played.")
set(CPACK_PACKAGE_CONTACT ${PLIM_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl and libcrypto are opened at run time, not linked, so dpkg-shlibdeps
# cannot see them; CPack adds the libraries it does find to this list.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.16.2), libssl3 (>= 3.0.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
include(CPack)
