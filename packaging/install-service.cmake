# Installs qelmarn-web's unit and its settings for the prefix of this
# install: the settings to SYSCONFDIR/default/qelmarn-web (SYSCONFDIR /etc
# for the prefixes / and /usr, else PREFIX/etc), the unit, naming the
# installed program and those settings, to QELMARN_SYSTEMD_UNIT_DIR or else
# PREFIX/lib/systemd/system. Run by `cmake --install` (which sets
# CMAKE_INSTALL_PREFIX; file(INSTALL) puts DESTDIR in front).
if(CMAKE_INSTALL_PREFIX STREQUAL "/" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
string(REGEX REPLACE "/$" "" prefix "${CMAKE_INSTALL_PREFIX}")
set(CMAKE_INSTALL_FULL_BINDIR "${prefix}/${QELMARN_INSTALL_BINDIR}")
set(CMAKE_INSTALL_FULL_SYSCONFDIR "${sysconfdir}")
set(unitdir "${QELMARN_SYSTEMD_UNIT_DIR}")
if(unitdir STREQUAL "")
  set(unitdir "${prefix}/lib/systemd/system")
endif()
configure_file("${QELMARN_SOURCE_DIR}/packaging/qelmarn-web.service.in"
               "${QELMARN_BINARY_DIR}/packaging/qelmarn-web.service" @ONLY)
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${QELMARN_BINARY_DIR}/packaging/qelmarn-web.service")
file(INSTALL DESTINATION "${sysconfdir}/default" TYPE FILE RENAME qelmarn-web
     FILES "${QELMARN_SOURCE_DIR}/packaging/qelmarn-web.default")
