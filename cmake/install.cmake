# Installation: libraries with their SONAME links, headers under include/kavi, the tool and
# its man page, a pkg-config file and a CMake package (find_package(KaviVolumeSnapshot)).
include(CMakePackageConfigHelpers)

install(TARGETS kavicore kavistoragecore kavisdk kavivolumesnapshot kavisnappolicy
  EXPORT KaviVolumeSnapshotTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavi)
install(FILES include/kavivolumesnapshot.h include/kavisnappolicy.h platform/kavicore.h
  platform/kavicore.hpp platform/kavistorage.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavi)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KaviVolumeSnapshot)
install(EXPORT KaviVolumeSnapshotTargets NAMESPACE KaviVolumeSnapshot:: DESTINATION ${cmake_dir})
configure_package_config_file(cmake/KaviVolumeSnapshotConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KaviVolumeSnapshotConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KaviVolumeSnapshotConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KaviVolumeSnapshotConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KaviVolumeSnapshotConfigVersion.cmake DESTINATION ${cmake_dir})

# The .pc file finds its prefix relative to itself, so an installed tree can move.
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc kavivolumesnapshot kavisnappolicy)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Creates the run-time directories at boot with their modes (systemd-tmpfiles).
install(FILES packaging/tmpfiles.d/kavivolumesnapshot.conf DESTINATION lib/tmpfiles.d)
