# Checks the shared libraries an executable asks the dynamic loader for.
#   cmake -DPROGRAM=path -DEXPECTED="libc.so.6" -P needed_libraries.cmake
# EXPECTED is a list; an empty one means a static executable.
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${PROGRAM}
	OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
	message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]+)\\]" lines "${dynamic}")
set(needed "")
foreach(line IN LISTS lines)
	string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" lib "${line}")
	list(APPEND needed "${lib}")
endforeach()
if(NOT "${needed}" STREQUAL "${EXPECTED}")
	message(FATAL_ERROR "${PROGRAM} needs [${needed}], expected [${EXPECTED}]")
endif()
message(STATUS "${PROGRAM} needs [${needed}]")
