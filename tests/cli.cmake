# The command-line host: its own pieces (code page, signature texts, channel
# lists, readings, output forms) as unit tests; the log's watchers against the
# simulator; each subcommand end to end
# against the simulator on a pseudo-terminal; and the install, used the way
# a host project uses it.
if(TARGET acq AND TARGET orphysim)
  acqdrv_add_test(acq_parts_test SOURCES cli/test_acq_parts.cpp LIBS acq_host acqdrv_net_probe ${CMAKE_DL_LIBS})
  # the port cases that the Python package's tests read too
  target_compile_definitions(acq_parts_test PRIVATE PORT_CASES="${CMAKE_CURRENT_SOURCE_DIR}/data/port_cases.tsv")
  # experiment files: a table of good and bad files, and the shipped examples
  acqdrv_add_test(acq_experiment_test SOURCES cli/test_experiment.cpp LIBS acq_experiment acq_host acqdrv_net_probe ${CMAKE_DL_LIBS})
  target_compile_definitions(acq_experiment_test PRIVATE EXPERIMENTS_DIR="${PROJECT_SOURCE_DIR}/examples/experiments")
  # the log and its watchers, against the simulator and the real library
  acqdrv_add_test(acq_log_watchers_test SOURCES cli/test_log_watchers.cpp LIBS acq_host acqdrv_net_probe ${CMAKE_DL_LIBS})
  target_compile_definitions(acq_log_watchers_test PRIVATE
    ORPHYSIM_PATH="$<TARGET_FILE:orphysim>" ACQDRV1_PATH="$<TARGET_FILE:acqdrv1>")
  add_dependencies(acq_log_watchers_test orphysim acqdrv1)

  find_package(Python3 3.9 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    set(_acq_cli_environment
      "ACQ=$<TARGET_FILE:acq>"
      "ORPHYSIM=$<TARGET_FILE:orphysim>"
      "ACQDRV1=$<TARGET_FILE:acqdrv1>"
      "ACQDRV2=$<TARGET_FILE:acqdrv2>"
      "PYTHONDONTWRITEBYTECODE=1")
    foreach(_group Info NetworkPorts NetworkNames SingleClientServer Read Faults Set Log DeviceLost Plot Demo Arguments PortAndLibraryProblems OutputFiles Diagnoses Conventions)
      add_test(NAME acq_cli_${_group}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli/test_acq.py -v Test${_group})
      set_tests_properties(acq_cli_${_group} PROPERTIES TIMEOUT 120 ENVIRONMENT "${_acq_cli_environment}")
    endforeach()
    foreach(_group Sensors Calibrate Triggers)
      add_test(NAME acq_cli_${_group}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli/test_acq_experiments.py -v Test${_group})
      set_tests_properties(acq_cli_${_group} PROPERTIES TIMEOUT 120 ENVIRONMENT "${_acq_cli_environment}")
    endforeach()
    foreach(_group ExperimentDischarge ExperimentCooling ExperimentSurvey ExperimentCommandLine ExperimentPeerParser)
      add_test(NAME acq_cli_${_group}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli/test_acq_experiment_files.py -v Test${_group})
      set_tests_properties(acq_cli_${_group} PROPERTIES TIMEOUT 120 ENVIRONMENT "${_acq_cli_environment}")
    endforeach()
    # each device that goes away takes the loss rule's seconds, and each reading of it its own second
    set_tests_properties(acq_cli_DeviceLost PROPERTIES TIMEOUT 240)

    add_test(NAME acq_install
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli/test_install.py)
    set_tests_properties(acq_install PROPERTIES
      TIMEOUT 300
      ENVIRONMENT "${_acq_cli_environment};BUILD_DIR=${PROJECT_BINARY_DIR};SOURCE_DIR=${PROJECT_SOURCE_DIR};CMAKE=${CMAKE_COMMAND};CMAKE_GENERATOR=${CMAKE_GENERATOR};CXX=${CMAKE_CXX_COMPILER}")
  else()
    message(STATUS "acq_cli and acq_install tests skipped: they need Python 3.9 or later")
  endif()
endif()
