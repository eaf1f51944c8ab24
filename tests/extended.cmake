# The software extended type against the x87, bit for bit: a short seeded run
# here (both the 128-bit and the portable 64-bit arithmetic), the long one
# from scripts/compare-extended.sh.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  foreach(variant IN ITEMS "" "_portable")
    add_executable(compare_extended${variant} extended/compare_extended.cpp ${PROJECT_SOURCE_DIR}/link/soft_extended.cpp)
    target_include_directories(compare_extended${variant} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(compare_extended${variant} PRIVATE pthread)
    add_test(NAME compare_extended${variant} COMMAND compare_extended${variant} --count 300000 --threads 2)
    set_tests_properties(compare_extended${variant} PROPERTIES TIMEOUT 120)
  endforeach()
  target_compile_definitions(compare_extended_portable PRIVATE ACQDRV_SOFT_PORTABLE)
endif()
