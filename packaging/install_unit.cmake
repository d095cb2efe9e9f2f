# SPDX-License-Identifier: GPL-2.0-or-later
# Run by `cmake --install` (and by cpack's staging install): installs the
# exporter's systemd unit with ExecStart naming the program where this
# install puts it, /usr/bin in the package and PREFIX/bin for
# `cmake --install --prefix PREFIX`.
#
# Set by the install rule: WATTPROBE_UNIT_TEMPLATE (the unit, with @bindir@),
# WATTPROBE_UNIT_STAGING (a directory of the build tree), WATTPROBE_UNIT_BINDIR
# (CMAKE_INSTALL_BINDIR as configured).

set(bindir "${WATTPROBE_UNIT_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
# One file per destination, so that two installs at once never share one.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit "${WATTPROBE_UNIT_STAGING}/${destination}/wattprobe-exporter.service")
configure_file("${WATTPROBE_UNIT_TEMPLATE}" "${unit}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES "${unit}")
