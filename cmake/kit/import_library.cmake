# The import library of a 32-bit deliverable for a C host, in script mode:
#   cmake -DNM=... -DDLLTOOL=... -DOBJECTS=a.obj|b.obj -DDEF=acqdrv1.def -DDLL=ACQDRV1.DLL
#         -DWORK=folder -DOUT=libACQDRV1.dll.a -P import_library.cmake
# The DLL exports its __stdcall entry points undecorated (EA), while a host
# compiled against acqdrv.h asks for _EA@4: the linker's own import library
# has only the undecorated names. This one is made from the export table
# with each name's decoration as the objects define it (_EA@4), its import
# by the undecorated name (dlltool --kill-at).
string(REPLACE "|" ";" _objects "${OBJECTS}")
execute_process(COMMAND ${NM} -g --defined-only ${_objects} OUTPUT_VARIABLE _symbols RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()
file(STRINGS ${DEF} _lines)
set(_def "")
set(_count 0)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^[ \t]+([A-Z]+)[ \t]+@([0-9]+)")
    set(_name ${CMAKE_MATCH_1})
    set(_ordinal ${CMAKE_MATCH_2})
    if(NOT _symbols MATCHES " T _${_name}@([0-9]+)\n")
      message(FATAL_ERROR "no __stdcall definition of ${_name} in ${OBJECTS}")
    endif()
    string(APPEND _def "    ${_name}@${CMAKE_MATCH_1} @${_ordinal}\n")
    math(EXPR _count "${_count} + 1")
  endif()
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "${DEF} lists no entry point")
endif()
get_filename_component(_stem ${DLL} NAME_WE)
file(WRITE ${WORK}/${_stem}_decorated.def "LIBRARY ${DLL}\nEXPORTS\n${_def}")
execute_process(COMMAND ${DLLTOOL} --kill-at -d ${WORK}/${_stem}_decorated.def -D ${DLL} -l ${OUT}
                RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not make ${OUT}")
endif()
