# End-to-end tests: the built deliverables loaded by fresh host processes,
# against the simulator on a pseudo-terminal.
if(TARGET orphysim)
  set(_fp_boundary "")
  if(ACQDRV_X86_HOST)
    set(_fp_boundary e2e/test_fp_boundary.cpp)
  endif()
  acqdrv_add_test(test_e2e
    SOURCES e2e/e2e_support.cpp e2e/test_libraries.cpp e2e/test_host_programs.cpp ${_fp_boundary}
    LIBS ${_rude_caller} ${CMAKE_DL_LIBS})
  # A host program with an EA and SB of its own, exported from the executable.
  add_executable(own_entry_host e2e/own_entry_host.cpp)
  set_target_properties(own_entry_host PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(own_entry_host PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(test_e2e PRIVATE
    ORPHYSIM_PATH="${ACQDRV_SIMULATOR_PATH}"
    ACQDRV1_PATH="$<TARGET_FILE:acqdrv1>"
    ACQDRV2_PATH="$<TARGET_FILE:acqdrv2>"
    OWN_ENTRY_HOST_PATH="$<TARGET_FILE:own_entry_host>")
  add_dependencies(test_e2e orphysim acqdrv1 acqdrv2 own_entry_host)
  if(CMAKE_CROSSCOMPILING)
    # the tests run under user-mode emulation, which starts no program of the target's own
    target_compile_definitions(test_e2e PRIVATE ACQDRV_UNDER_EMULATION=1)
  endif()
endif()

# Exactly the 21 entry points leave each deliverable.
foreach(n 1 2)
  add_test(NAME exports_acqdrv${n}
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:acqdrv${n}> -P ${CMAKE_CURRENT_SOURCE_DIR}/e2e/check_exports.cmake)
endforeach()
