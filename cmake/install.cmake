# Install rules: the two libraries, the public header, acq and orphysim, a
# CMake package (find_package(acqdrv) gives acqdrv::acqdrv1 and
# acqdrv::acqdrv2), one pkg-config file per library and the Python package.
# The prefix may be chosen at install time: `cmake --install <build> --prefix <anywhere>`.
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

# The port rules that the Python package calls (acq has them built in),
# beside the libraries, where the package looks for them.
if(TARGET acqdrv_ports)
  # on Windows the DLL goes with the DLLs, to bin
  install(TARGETS acqdrv_ports LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT acqdrvTargets NAMESPACE acqdrv:: DESTINATION ${ACQDRV_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/acqdrvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/acqdrvConfig.cmake
  INSTALL_DESTINATION ${ACQDRV_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/acqdrvConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/acqdrvConfig.cmake ${PROJECT_BINARY_DIR}/acqdrvConfigVersion.cmake
  DESTINATION ${ACQDRV_PACKAGE_DIR})

# pkg-config (acqdrv1.pc, acqdrv2.pc) and the Python package are written at
# install time, since the prefix may be chosen then: see install_time.cmake.
option(ACQDRV_INSTALL_PYTHON "Install the Python package with the libraries" ON)
set(_acqdrv_python "")
if(ACQDRV_INSTALL_PYTHON AND NOT WIN32)
  find_package(Python3 3.9 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    set(_acqdrv_python "${Python3_EXECUTABLE}")
  else()
    message(STATUS "the Python package is not installed: no Python 3.9 or later found")
  endif()
endif()
if(NOT WIN32)
  install(CODE "
    set(ACQDRV_PC_IN \"${PROJECT_SOURCE_DIR}/cmake/acqdrv.pc.in\")
    set(ACQDRV_PC_OUT \"${PROJECT_BINARY_DIR}/pkgconfig\")
    set(ACQDRV_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(ACQDRV_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(ACQDRV_VERSION \"${PROJECT_VERSION}\")
    set(ACQDRV_PYTHON \"${_acqdrv_python}\")
    set(ACQDRV_PYTHON_SOURCE \"${PROJECT_SOURCE_DIR}/python/acqdrv\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_time.cmake\")
  ")
endif()
