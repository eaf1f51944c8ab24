# Number texts and Real6: pure functions, tested on their own with the exact
# reference tables in data/ (regenerated only by data/gen_numtext_reference.py).
# The software extended type is tested in every build, against a table of
# x87 answers (data/extended_x87_reference.txt), so that ARM builds check it too.
set(_number_tests unit/test_numtext.cpp unit/test_real6.cpp unit/test_soft_extended.cpp)
if(NOT ACQDRV_SOFT_EXTENDED)
  list(APPEND _number_tests ${PROJECT_SOURCE_DIR}/link/soft_extended.cpp)
endif()
acqdrv_add_test(test_numbers SOURCES ${_number_tests} LIBS acqdrv_numbers)
target_compile_definitions(test_numbers PRIVATE ACQDRV_NUMBER_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
