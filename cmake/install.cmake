# Install rules: the two libraries, the public header, acq and orphysim, a
# CMake package (find_package(acqdrv) gives acqdrv::acqdrv1 and
# acqdrv::acqdrv2) and one pkg-config file per library. Everything installed
# is relocatable: `cmake --install <build> --prefix <anywhere>` works.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ACQDRV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/acqdrv)

install(TARGETS acqdrv1 acqdrv2 EXPORT acqdrvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/acqdrv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The tools, also as acqdrv::acq and acqdrv::orphysim, so that a host
# project can run its own tests against the simulator.
foreach(_tool acq orphysim)
  if(TARGET ${_tool})
    install(TARGETS ${_tool} EXPORT acqdrvTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT acqdrvTargets NAMESPACE acqdrv:: DESTINATION ${ACQDRV_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/acqdrvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/acqdrvConfig.cmake
  INSTALL_DESTINATION ${ACQDRV_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/acqdrvConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/acqdrvConfig.cmake ${PROJECT_BINARY_DIR}/acqdrvConfigVersion.cmake
  DESTINATION ${ACQDRV_PACKAGE_DIR})

# pkg-config: acqdrv1.pc and acqdrv2.pc, their prefix found from where the
# file lies, so that the install prefix may be chosen at install time.
if(NOT WIN32)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(ACQDRV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(ACQDRV_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH _acqdrv_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" _acqdrv_up "${_acqdrv_up}")
    set(ACQDRV_PC_PREFIX "\${pcfiledir}/${_acqdrv_up}")
    set(ACQDRV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(ACQDRV_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(ACQDRV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  foreach(ACQDRV_PC_N 1 2)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/acqdrv.pc.in ${PROJECT_BINARY_DIR}/acqdrv${ACQDRV_PC_N}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/acqdrv${ACQDRV_PC_N}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endforeach()
endif()
