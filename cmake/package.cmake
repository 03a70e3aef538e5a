# The Debian package, built by CPack (scripts/package.sh): the program in
# /usr/bin (its window half in /usr/lib/ai-velmora-zedad), its desktop entry
# and icons, the udev rule for the card's USB serial port (with postinst/postrm
# that make udev read it), the manual page, copyright and changelog.
# Dependencies are worked out from the binaries by dpkg-shlibdeps.
if(APPLE OR NOT TARGET ai-velmora-zedad)
  return()
endif()

set(zedad_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(zedad_pkg_out ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS ai-velmora-zedad RUNTIME DESTINATION bin)
if(TARGET ai-velmora-zedad-window)
  install(TARGETS ai-velmora-zedad-window RUNTIME DESTINATION lib/ai-velmora-zedad)
endif()
install(FILES ${zedad_pkg}/linux/ai-velmora-zedad.desktop DESTINATION share/applications)
install(FILES ${zedad_pkg}/linux/60-ai-velmora-zedad.rules DESTINATION lib/udev/rules.d)
install(FILES ${zedad_pkg}/icon/ai-velmora-zedad.svg DESTINATION share/icons/hicolor/scalable/apps)
get_property(zedad_icon_dir GLOBAL PROPERTY ZEDAD_ICON_DIR)
get_property(zedad_icon_sizes GLOBAL PROPERTY ZEDAD_ICON_SIZES)
if(TARGET zedad_icons)
  foreach(size IN LISTS zedad_icon_sizes)
    install(FILES ${zedad_icon_dir}/hicolor/${size}x${size}/apps/ai-velmora-zedad.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

# Debian wants the changelog and manual page compressed, reproducibly (-n:
# no name or time stamp in the gzip header).
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(
  OUTPUT ${zedad_pkg_out}/changelog.gz ${zedad_pkg_out}/ai-velmora-zedad.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zedad_pkg_out}
  COMMAND ${GZIP_PROGRAM} -9n -c ${zedad_pkg}/linux/changelog > ${zedad_pkg_out}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9n -c ${zedad_pkg}/linux/ai-velmora-zedad.1 > ${zedad_pkg_out}/ai-velmora-zedad.1.gz
  DEPENDS ${zedad_pkg}/linux/changelog ${zedad_pkg}/linux/ai-velmora-zedad.1
  VERBATIM)
add_custom_target(zedad_package_docs ALL
                  DEPENDS ${zedad_pkg_out}/changelog.gz ${zedad_pkg_out}/ai-velmora-zedad.1.gz)
install(FILES ${zedad_pkg}/linux/copyright ${zedad_pkg_out}/changelog.gz
        DESTINATION share/doc/ai-velmora-zedad)
install(FILES ${zedad_pkg_out}/ai-velmora-zedad.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ai-velmora-zedad)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tandrel)
set(CPACK_PACKAGE_CONTACT "Tandrel <support@velmora.ai>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "offline AI Velmora play library and flasher")
# The synopsis is the summary above; this is the extended text after it.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The desktop companion of the AI Velmora card: it keeps an offline library\n"
  "of community plays, installs them onto a card over USB through the\n"
  "ESP32-C3 serial bootloader, backs up and restores the card, and talks to\n"
  "it over Bluetooth. A udev rule lets the user at the seat use the card's\n"
  "USB serial port without joining the dialout group.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tandrel <support@velmora.ai>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZEDAD_DEFAULT_ORIGIN}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec lets the program install the rule itself when it was removed by hand.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, udev, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${zedad_pkg}/linux/postinst ${zedad_pkg}/linux/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
