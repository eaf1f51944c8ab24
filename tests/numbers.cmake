# Number texts and Real6: pure functions, tested on their own with the exact
# reference tables in data/ (regenerated only by data/gen_numtext_reference.py).
acqdrv_add_test(test_numbers SOURCES unit/test_numtext.cpp unit/test_real6.cpp LIBS acqdrv_numbers)
target_compile_definitions(test_numbers PRIVATE ACQDRV_NUMBER_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
