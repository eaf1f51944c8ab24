# acq's runs published to MQTT: the URL's parts as a unit test, and the built
# acq against a real mosquitto of the test's own on a free loopback port.
if(TARGET acq_publish)
  acqdrv_add_test(acq_mqtt_url_test SOURCES mqtt/test_mqtt_url.cpp LIBS acq_publish acq_live acq_host acqdrv_net_probe ${CMAKE_DL_LIBS})
endif()
if(TARGET acq_dashboard)
  acqdrv_add_test(acq_bench_board_test SOURCES mqtt/test_bench_board.cpp
                  LIBS acq_dashboard acq_publish acq_live acq_host acqdrv_net_probe ${CMAKE_DL_LIBS})
endif()

find_package(Python3 3.9 COMPONENTS Interpreter)
find_program(ACQ_MOSQUITTO mosquitto PATHS /usr/sbin)
find_program(ACQ_MOSQUITTO_SUB mosquitto_sub)
if(TARGET acq AND TARGET orphysim AND Python3_Interpreter_FOUND AND ACQ_MOSQUITTO AND ACQ_MOSQUITTO_SUB)
  add_test(NAME acq_mqtt_publish COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/test_publish.py -v)
  set_tests_properties(acq_mqtt_publish PROPERTIES TIMEOUT 300
    ENVIRONMENT "ACQ=$<TARGET_FILE:acq>;ORPHYSIM=$<TARGET_FILE:orphysim>;MOSQUITTO=${ACQ_MOSQUITTO};PYTHONDONTWRITEBYTECODE=1")
  add_test(NAME acq_mqtt_dashboard COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/test_dashboard.py -v)
  set_tests_properties(acq_mqtt_dashboard PROPERTIES TIMEOUT 300
    ENVIRONMENT "ACQ=$<TARGET_FILE:acq>;ORPHYSIM=$<TARGET_FILE:orphysim>;MOSQUITTO=${ACQ_MOSQUITTO};PYTHONDONTWRITEBYTECODE=1")
  # bench/mqtt_bench.py, the class's figures and their targets: a benchmark,
  # not a test, so only in its own configuration and label:
  #   ctest --test-dir out/build -C bench -L bench --output-on-failure
  add_test(NAME acq_mqtt_bench CONFIGURATIONS bench
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bench/mqtt_bench.py --check $<TARGET_FILE:acq> $<TARGET_FILE:orphysim>)
  set_tests_properties(acq_mqtt_bench PROPERTIES LABELS bench TIMEOUT 300 RUN_SERIAL ON
    ENVIRONMENT "MOSQUITTO=${ACQ_MOSQUITTO};PYTHONDONTWRITEBYTECODE=1")
else()
  message(STATUS "acq_mqtt tests skipped: no mosquitto (apt-get install mosquitto mosquitto-clients)")
endif()
