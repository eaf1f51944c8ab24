# The simulator's own tests: its signal shapes and fault modes checked against
# their documented examples, and the program itself over a real pseudo-terminal.
if(TARGET orphysim)
  acqdrv_add_test(orphysim_test
    SOURCES sim/model_test.cpp sim/orphysim_test.cpp
    LIBS orphysim_model)
  target_compile_definitions(orphysim_test PRIVATE ORPHYSIM_PATH="$<TARGET_FILE:orphysim>")
  add_dependencies(orphysim_test orphysim)
endif()
