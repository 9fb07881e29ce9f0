# The Debian package of the board build: the executable, its systemd unit and
# its settings file. Built with cpack in a -DCAR_GPIO=wiringpi build
# directory; the architecture is the build's (amd64, or arm64 for the
# vehicle's board with cmake/aarch64-linux-gnu.cmake).
install(TARGETS car_master RUNTIME DESTINATION sbin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/car-master.service DESTINATION /lib/systemd/system)
# The broker and Wi-Fi passwords go in here: root only, from the start.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/car-master.default DESTINATION /etc/default
  RENAME car-master PERMISSIONS OWNER_READ OWNER_WRITE)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
else()
  message(FATAL_ERROR "no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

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
  "libc6 (>= 2.34), libcjson1 (>= 1.7.5), libcurl4 (>= 7.16.2), libgcc-s1 (>= 3.0), libmosquitto1 (>= 1.6), libstdc++6 (>= 12)")
# The programs the controller starts; the board's desktop image has them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "sudo, procps, network-manager, wireless-tools, iputils-ping, pulseaudio-utils, ffmpeg, xdotool")
# conffiles: an install or update never overwrites a changed settings file.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
