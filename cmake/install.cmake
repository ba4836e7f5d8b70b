# SPDX-License-Identifier: LGPL-2.1-or-later
# Installation, in two components (see the root CMakeLists.txt):
#   Runtime      the libraries with their SONAME links (libX.so.6 -> libX.so.6.M.P), the tool
#                and its man page (tools/CMakeLists.txt), any file installed without a component
#   Development  headers under include/kavi, the unversioned libX.so links, the pkg-config
#                files, the CMake package (find_package(KaviVolumeSnapshot)) and the section 3
#                man pages
# `cmake --install build --component Runtime` (or Development) installs one of them.
include(CMakePackageConfigHelpers)

install(TARGETS kavicore kavistoragecore kavisdk kavivolumesnapshot kavisnappolicy
  EXPORT KaviVolumeSnapshotTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavi)
install(FILES include/kavivolumesnapshot.h include/kavisnappolicy.h platform/kavicore.h
  platform/kavicore.hpp platform/kavistorage.h platform/kavilayout.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavi COMPONENT Development)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KaviVolumeSnapshot)
install(EXPORT KaviVolumeSnapshotTargets NAMESPACE KaviVolumeSnapshot:: DESTINATION ${cmake_dir}
  COMPONENT Development)
configure_package_config_file(cmake/KaviVolumeSnapshotConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KaviVolumeSnapshotConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KaviVolumeSnapshotConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KaviVolumeSnapshotConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KaviVolumeSnapshotConfigVersion.cmake DESTINATION ${cmake_dir}
  COMPONENT Development)

# The .pc file finds its prefix relative to itself, so an installed tree can move.
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc kavivolumesnapshot kavisnappolicy)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development)
endforeach()

# Section 3: the library's page and one short page per function name that sources it.
file(GLOB man3_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.3)
install(FILES ${man3_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Development)

# Creates the run-time directories at boot with their modes (systemd-tmpfiles).
install(FILES packaging/tmpfiles.d/kavivolumesnapshot.conf DESTINATION lib/tmpfiles.d
  COMPONENT Runtime)
