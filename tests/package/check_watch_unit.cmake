# Checks the systemd unit of orvo watch with systemd-analyze, the unit's ExecStart pointed
# at the built program: any complaint (an unknown key, a program that is missing) fails.
#   cmake -DSOURCE_DIR=<repo> -DPROGRAM=<built orvo> -DWORK=<scratch folder> -P check_watch_unit.cmake
find_program(ANALYZE systemd-analyze REQUIRED)
file(READ ${SOURCE_DIR}/packaging/orvo-watch.service unit)
string(FIND "${unit}" "ExecStart=/usr/bin/orvo watch " at)
if(at EQUAL -1)
  message(FATAL_ERROR "the unit does not start /usr/bin/orvo watch")
endif()
string(REPLACE "ExecStart=/usr/bin/orvo " "ExecStart=${PROGRAM} " unit "${unit}")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/orvo-watch.service "${unit}")
execute_process(COMMAND ${ANALYZE} verify --man=no ${WORK}/orvo-watch.service
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify: ${rc}\n${out}${err}")
endif()
message(STATUS "the unit verifies")
