# The Debian package: what `cpack` (DEB generator) puts where, and the package's control data.
# Included from the top CMakeLists.txt before any target, so that the compile option below reaches
# every object of the program. The fuzz build (no Qt, no program) has no package.
if(KELM_FUZZ)
  return()
endif()

include(GNUInstallDirs)

# __FILE__ (the preconditions' messages) names files relative to the source and build trees: the
# installed program carries no path into either.
add_compile_options("-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=" "-fmacro-prefix-map=${CMAKE_BINARY_DIR}/=")

set(KELM_PACKAGE_NAME kelm-vodod-idizor)
set(KELM_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
# The icon theme's PNG sizes; tools/mark-icon renders them into KELM_ICON_BUILD_DIR/<n>x<n>/.
set(KELM_ICON_SIZES 48 64 128)
set(KELM_ICON_BUILD_DIR ${CMAKE_BINARY_DIR}/icons)

# The mark's colour is the one the hand-written SVG uses, so the PNGs and the SVG are one picture.
set(KELM_ICON_SVG ${KELM_PACKAGING_DIR}/${KELM_PACKAGE_NAME}.svg)
file(READ ${KELM_ICON_SVG} svg)
if(NOT svg MATCHES "<g id=\"mark\" fill=\"(#[0-9a-fA-F]+)\"")
  message(FATAL_ERROR "${KELM_ICON_SVG}: no <g id=\"mark\" fill=\"#rrggbb\"> group")
endif()
set(KELM_MARK_COLOR ${CMAKE_MATCH_1})

# The changelog's newest entry is this version: a new project version needs its entry.
file(STRINGS ${KELM_PACKAGING_DIR}/changelog changelogTop LIMIT_COUNT 1)
if(NOT changelogTop MATCHES "^${KELM_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}: "
                      "\"${changelogTop}\"")
endif()

# Everything is installed under /usr; the desktop file names the program by that path.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(KELM_INSTALLED_PROGRAM ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${KELM_PACKAGE_NAME})
configure_file(${KELM_PACKAGING_DIR}/${KELM_PACKAGE_NAME}.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/${KELM_PACKAGE_NAME}.desktop @ONLY)

# Debian's policy: the changelog compressed with gzip -9n (no name, no time stamp).
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9n -c ${KELM_PACKAGING_DIR}/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${KELM_PACKAGING_DIR}/changelog
  VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

# The program is installed by src/KelmVododIdizor; the rest of the package:
install(FILES ${CMAKE_BINARY_DIR}/packaging/${KELM_PACKAGE_NAME}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KELM_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN LISTS KELM_ICON_SIZES)
  install(FILES ${KELM_ICON_BUILD_DIR}/${size}x${size}/${KELM_PACKAGE_NAME}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${KELM_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KELM_PACKAGE_NAME})

find_program(KELM_DPKG dpkg)
if(KELM_DPKG)
  execute_process(COMMAND ${KELM_DPKG} --print-architecture OUTPUT_VARIABLE debianArchitecture
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
else()
  set(debianArchitecture amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KELM_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelm)
set(CPACK_PACKAGE_CONTACT "Kelm <support@kelm.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bridge between the Kelm web application and label printers")
set(CPACK_PACKAGE_DESCRIPTION
    "Kelm Vodod Idizor is a small tray application that serves an HTTPS API on\n"
    "127.0.0.1:52719 to the Kelm web application's pages and prints their labels\n"
    "on KING JIM TEPRA PRO printers over Bluetooth. It makes its own certificate\n"
    "for 127.0.0.1 and trusts it in the browsers' certificate databases.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME ${KELM_PACKAGE_NAME}_${PROJECT_VERSION}_${debianArchitecture}.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debianArchitecture})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://${KELM_WEB_HOST})
# The libraries it links, found by dpkg-shlibdeps; then what it loads or runs without linking it:
# Qt's platform plugins and certutil, which trusts the certificate in the browsers' databases.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libnss3-tools")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bluez)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
