# Installing the tool: `cmake --install` and the Debian package `make package`
# builds from the same rules.
include(GNUInstallDirs)

install(TARGETS plim-tts RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The completions and the man page are made from the command tree by a small
# program built on the same library, so they list exactly what the parser
# accepts. `plim-tts install` writes the same bash completion at run time.
find_program(GZIP gzip REQUIRED)
add_executable(cli-docs src/cli/cli_docs_main.cpp)
target_link_libraries(cli-docs PRIVATE plimtts)
set(PLIM_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
set(PLIM_DOCS_FILES
  ${PLIM_DOCS_DIR}/plim-tts.bash ${PLIM_DOCS_DIR}/_plim-tts ${PLIM_DOCS_DIR}/plim-tts.fish
  ${PLIM_DOCS_DIR}/plim-tts.1 ${PLIM_DOCS_DIR}/plim-tts.1.gz)
# The packaging notes: the changelog's newest entry must be this version.
set(PLIM_CHANGELOG ${CMAKE_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${PLIM_CHANGELOG} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^plim-tts \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog must begin with an entry for ${PROJECT_VERSION}, not: ${changelog_head}")
endif()
add_custom_command(
  OUTPUT ${PLIM_DOCS_FILES} ${PLIM_DOCS_DIR}/changelog.gz
  COMMAND cli-docs ${PLIM_DOCS_DIR}
  # -n keeps the name and time stamp out, so the same text gives the same bytes.
  COMMAND ${GZIP} -9nkf ${PLIM_DOCS_DIR}/plim-tts.1
  COMMAND ${CMAKE_COMMAND} -E copy ${PLIM_CHANGELOG} ${PLIM_DOCS_DIR}/changelog
  COMMAND ${GZIP} -9nf ${PLIM_DOCS_DIR}/changelog
  DEPENDS cli-docs ${PLIM_CHANGELOG}
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${PLIM_DOCS_FILES} ${PLIM_DOCS_DIR}/changelog.gz)

# Where each shell looks for the completions packages bring: bash-completion
# loads a command's file on demand by the command's name.
install(FILES ${PLIM_DOCS_DIR}/plim-tts.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME plim-tts)
install(FILES ${PLIM_DOCS_DIR}/_plim-tts DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PLIM_DOCS_DIR}/plim-tts.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PLIM_DOCS_DIR}/plim-tts.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright ${PLIM_DOCS_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# lintian rejects a mail host under .internal as bogus (an error), so the
# default is a reserved example address; a release sets the team's own.
set(PLIM_MAINTAINER "plim-tts maintainers <plim-tts@plim.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plim-tts)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-to-speech for AI agent threads, with a shared player that proves playback")
# Lines of at most 80 characters, as Debian's control format wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "plim-tts sends text to a speech service, keeps a clip history and plays every
thread's clips through one shared background player whose page reports what
really played, so an agent can prove with an exit status that it was heard.")
set(CPACK_PACKAGE_CONTACT ${PLIM_MAINTAINER})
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
