# The Debian package: `cpack -G DEB` in a build tree (configured with
# -DCMAKE_INSTALL_PREFIX=/usr, as packaging/build-deb.sh does) makes
# velkora-fm_<version>_<arch>.deb of what `cmake --install` installs: the
# three programs, the desktop entry, icon and MIME types, the udev rule, and
# the data files (test and start-up images, BMW and sample packages).
# Library dependencies are computed by dpkg-shlibdeps.
include(GNUInstallDirs)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velkora-fm-mime.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME velkora-fm.xml)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkora-fm)
set(CPACK_PACKAGE_VENDOR "Velkora File Manager developers")
set(CPACK_PACKAGE_CONTACT "Velkora File Manager developers <velkora-fm@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "File manager for Velkora cartridges of the Torvik-II scan tool")
set(CPACK_PACKAGE_DESCRIPTION "Identifies the Velkora cartridge on a USB serial port, lists its catalogue \
beside the software packages on disk, and installs, deletes, compacts, erases, verifies and reads \
back. Includes the vkm command line and the vkm-sim cartridge simulator.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The udev rule is read by udev; the window's icons are SVG (the image
# plugin is not a linked library, so it is named here).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "udev, libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info, desktop-file-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
