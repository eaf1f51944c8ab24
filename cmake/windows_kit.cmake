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
# A 32-bit host asks for the decorated __stdcall names (_EA@4) that the
# linker's import library lacks: the kit's is made from the export table
# with the decorations the objects define (cmake/kit/import_library.cmake),
# and takes the place of the linker's.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  find_program(ACQDRV_DLLTOOL NAMES ${CMAKE_DLLTOOL} ${_mingw}-dlltool REQUIRED)
  set(_import_dir ${PROJECT_BINARY_DIR}/kit/import)
  file(MAKE_DIRECTORY ${_import_dir})
  foreach(n 1 2)
    add_custom_command(OUTPUT ${_import_dir}/libACQDRV${n}.dll.a
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${ACQDRV_DLLTOOL}
              "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:acqdrv_core>,|>" -DDEF=${PROJECT_SOURCE_DIR}/build/acqdrv${n}.def
              -DDLL=ACQDRV${n}.DLL -DWORK=${_import_dir} -DOUT=${_import_dir}/libACQDRV${n}.dll.a
              -P ${PROJECT_SOURCE_DIR}/cmake/kit/import_library.cmake
      DEPENDS acqdrv_core ${PROJECT_SOURCE_DIR}/build/acqdrv${n}.def ${PROJECT_SOURCE_DIR}/cmake/kit/import_library.cmake
      COMMENT "The import library of ACQDRV${n}.DLL with its __stdcall names" VERBATIM)
  endforeach()
  add_custom_target(acqdrv_import_libraries ALL DEPENDS ${_import_dir}/libACQDRV1.dll.a ${_import_dir}/libACQDRV2.dll.a)
  install(FILES ${_import_dir}/libACQDRV1.dll.a ${_import_dir}/libACQDRV2.dll.a DESTINATION lib)
endif()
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

# README.txt in Windows' line ends, for Notepad; without an interface, the
# simulator of the kit, or one on another machine
if(TARGET orphysim)
  set(ACQDRV_KIT_SIMULATOR "Without an interface: bin\\acq.exe demo runs the tour on bin\\orphysim.exe.")
else()
  set(ACQDRV_KIT_SIMULATOR "Without an interface: start a simulator on another machine
(orphysim --listen socket://0.0.0.0:4000) and read it with
  bin\\acq.exe --port socket://HOST:4000 read")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kit/README.txt.in ${PROJECT_BINARY_DIR}/kit/README.lf.txt @ONLY)
# every line end, those of the texts put in too (configure_file's
# NEWLINE_STYLE leaves those as they are)
file(READ ${PROJECT_BINARY_DIR}/kit/README.lf.txt _readme)
string(REPLACE "\n" "\r\n" _readme "${_readme}")
file(WRITE ${PROJECT_BINARY_DIR}/kit/README.txt "${_readme}")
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
