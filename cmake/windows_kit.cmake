# The Windows kit: what `cmake --install` puts beside the DLLs of a Windows
# build, and the ZIP that CPack makes of it, one per width:
#   cmake --build out/win64/build --target package   -> acqdrv-1.0.0-win64.zip
# bin/ holds what runs (the DLLs, acq.exe, acqdrv_ports.dll, orphysim.exe
# when built), include/ and lib/ what a C host builds with, python/ the
# package to put on PYTHONPATH, beside experiments/, examples/ and docs/.
# install.cmake installs the deliverables, the header, the tools and the
# CMake package; this file adds the rest. docs/windows.md lists the whole.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ACQDRV_KIT_WIDTH win64)
  set(ACQDRV_KIT_WIDTH_TEXT "x64 (64-bit)")
else()
  set(ACQDRV_KIT_WIDTH win32)
  set(ACQDRV_KIT_WIDTH_TEXT "32-bit")
endif()

# the import story of a C host: the import libraries install.cmake installs
# (libACQDRV1.dll.a, mingw-w64), the export tables for other toolchains'
# import tools, and the port rules' own header
install(FILES ${PROJECT_SOURCE_DIR}/build/acqdrv1.def DESTINATION lib RENAME ACQDRV1.def)
install(FILES ${PROJECT_SOURCE_DIR}/build/acqdrv2.def DESTINATION lib RENAME ACQDRV2.def)
install(FILES ${PROJECT_SOURCE_DIR}/tools/ports/acqdrv_ports.h DESTINATION include)

# the Python package, pure Python: python/ goes on PYTHONPATH, and the
# package finds the DLLs in bin/ beside it
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/acqdrv DESTINATION python
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

# the lab practicals of acq run, the example host and its build, the docs
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/experiments/ DESTINATION experiments FILES_MATCHING PATTERN "*.toml")
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/orphy_readout.cpp
        DESTINATION examples)
install(FILES ${PROJECT_SOURCE_DIR}/docs/windows.md ${PROJECT_SOURCE_DIR}/docs/acq.md
              ${PROJECT_SOURCE_DIR}/docs/python.md ${PROJECT_SOURCE_DIR}/docs/network.md
        DESTINATION docs)

# README.txt in Windows' line ends, for Notepad
configure_file(${PROJECT_SOURCE_DIR}/cmake/kit/README.txt.in ${PROJECT_BINARY_DIR}/kit/README.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/kit/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME acqdrv)
set(CPACK_PACKAGE_VENDOR acqdrv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orphy GTS interface driver for Windows: ACQDRV1.DLL, ACQDRV2.DLL, acq.exe")
set(CPACK_PACKAGE_FILE_NAME acqdrv-${PROJECT_VERSION}-${ACQDRV_KIT_WIDTH})
# one folder of the same name inside the ZIP, so that an unpacked kit is one folder
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# the programs without their debugging sections (the DLLs are stripped as they are linked)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/kit)
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
