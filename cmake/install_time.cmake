# Runs during `cmake --install`, when the prefix is known (it may be chosen
# then with --prefix): writes the pkg-config files with that prefix spelt out,
# and copies the Python package to where that prefix's interpreter looks.
# Set by the caller: ACQDRV_PC_IN, ACQDRV_PC_OUT (a folder in the build tree),
# ACQDRV_LIBDIR, ACQDRV_INCLUDEDIR, ACQDRV_VERSION, ACQDRV_PYTHON (empty: no
# Python package), ACQDRV_PYTHON_SOURCE.

get_filename_component(_acqdrv_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

# pkg-config: -L and the run path name the library folder plainly, so that a
# program linked with `pkg-config --libs acqdrv1` runs without LD_LIBRARY_PATH
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${ACQDRV_${_dir}}")
    set(ACQDRV_PC_${_dir} "${ACQDRV_${_dir}}")
  else()
    set(ACQDRV_PC_${_dir} "\${prefix}/${ACQDRV_${_dir}}")
  endif()
endforeach()
set(ACQDRV_PC_PREFIX "${_acqdrv_prefix}")
# the loader searches /usr/lib itself, and a run path there would only shadow its order
if(_acqdrv_prefix STREQUAL "/usr")
  set(ACQDRV_PC_RPATH "")
else()
  set(ACQDRV_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
set(PROJECT_VERSION "${ACQDRV_VERSION}")
# one folder per prefix: installs into two prefixes may run at once
string(MD5 _acqdrv_prefix_key "${_acqdrv_prefix}")
foreach(ACQDRV_PC_N 1 2)
  set(_acqdrv_pc "${ACQDRV_PC_OUT}/${_acqdrv_prefix_key}/acqdrv${ACQDRV_PC_N}.pc")
  configure_file("${ACQDRV_PC_IN}" "${_acqdrv_pc}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ACQDRV_LIBDIR}/pkgconfig" TYPE FILE FILES "${_acqdrv_pc}")
endforeach()

# The Python package goes where the interpreter looks under this prefix: its
# default folder when that lies under the prefix (Debian's python3 looks in
# /usr/local/lib/python3.X/dist-packages), else <prefix>/lib/python3.X/site-packages.
if(ACQDRV_PYTHON)
  execute_process(
    COMMAND "${ACQDRV_PYTHON}" -c [=[
import os, sys, sysconfig
prefix = sys.argv[1]
default = sysconfig.get_path("purelib")
if os.path.commonpath([default, prefix]) == prefix:
    print(default)
else:
    print(sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix}))
]=] "${_acqdrv_prefix}"
    OUTPUT_VARIABLE _acqdrv_site OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _acqdrv_status)
  if(NOT _acqdrv_status EQUAL 0 OR _acqdrv_site STREQUAL "")
    message(FATAL_ERROR "cannot tell where ${ACQDRV_PYTHON} looks for packages under ${_acqdrv_prefix}")
  endif()
  file(INSTALL DESTINATION "${_acqdrv_site}" TYPE DIRECTORY FILES "${ACQDRV_PYTHON_SOURCE}"
       PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
endif()
