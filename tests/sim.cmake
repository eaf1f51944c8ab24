# The simulator's own tests: its signal shapes and fault modes checked against
# their documented examples, and the program itself over a real pseudo-terminal.
if(TARGET orphysim)
  # a cross build's tests cannot start its own simulator program: the model only
  set(_sim_sources sim/model_test.cpp)
  if(NOT CMAKE_CROSSCOMPILING)
    list(APPEND _sim_sources sim/orphysim_test.cpp)
  endif()
  acqdrv_add_test(orphysim_test
    SOURCES ${_sim_sources}
    LIBS orphysim_model)
  target_compile_definitions(orphysim_test PRIVATE ORPHYSIM_PATH="$<TARGET_FILE:orphysim>")
  add_dependencies(orphysim_test orphysim)
endif()
