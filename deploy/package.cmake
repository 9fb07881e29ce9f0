# The Debian package of the board build: the executable, its systemd unit and
# its settings file. Built with cpack in a -DCAR_GPIO=wiringpi build
# directory; the architecture is the build's (amd64, or arm64 for the
# vehicle's board with cmake/aarch64-linux-gnu.cmake).
install(TARGETS car_master RUNTIME DESTINATION sbin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/car-master.service ${CMAKE_CURRENT_LIST_DIR}/car-master-update.service
  DESTINATION /lib/systemd/system)
# The controller's home (CAR_HOME): root's, so that no other user can change
# the path to the files root writes there.
install(DIRECTORY DESTINATION /var/lib/car-master
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The fleet update's package cache and state: root only, as it decides what
# gets installed.
install(DIRECTORY DESTINATION /var/lib/car-master/update
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# The broker and Wi-Fi passwords go in here: root only, from the start.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/car-master.default DESTINATION /etc/default
  RENAME car-master PERMISSIONS OWNER_READ OWNER_WRITE)

if(NOT CAR_DEB_ARCH)
  message(FATAL_ERROR "no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CAR_DEB_ARCH})

# The package's version (scripts/package --version): only the packaging and
# the version file its postinst writes carry it, so packages of several
# versions come from one build.
set(CAR_PACKAGE_VERSION ${PROJECT_VERSION} CACHE STRING "version of the Debian package")
set(CPACK_PACKAGE_VERSION ${CAR_PACKAGE_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst.in ${CMAKE_BINARY_DIR}/debian/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME car-master)
set(CPACK_PACKAGE_CONTACT "car_master developers <car-master@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "on-board controller of the remote-controlled model vehicles")
set(CPACK_PACKAGE_DESCRIPTION "Drives the vehicle's motors, servos, lights and gun through GPIO and PWM,
is remote-controlled through an MQTT broker, reports heartbeats and battery
readings, and runs as the supervised service car-master.service.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# What dpkg-shlibdeps finds for the executable; it cannot be run for us, as
# the board's libwiringPi.so belongs to no Debian package. That library comes
# with the board's image.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.34), libcjson1 (>= 1.7.5), libcurl4 (>= 7.16.2), libgcc-s1 (>= 3.0), libmosquitto1 (>= 1.6), libssl3 (>= 3.0.0), libstdc++6 (>= 12)")
# The programs the controller starts; the board's desktop image has them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "sudo, procps, network-manager, wireless-tools, iputils-ping, pulseaudio-utils, ffmpeg, xdotool")
# conffiles: an install or update never overwrites a changed settings file.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
  ${CMAKE_BINARY_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
