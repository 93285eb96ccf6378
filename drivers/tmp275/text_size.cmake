# Prints the .text size of OBJ, read with the cross size tool SIZE.
execute_process(COMMAND ${SIZE} -A ${OBJ} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\n\\.text +([0-9]+)")
  message(FATAL_ERROR "cannot read the .text size of ${OBJ}")
endif()
message("tmp275_driver .text: ${CMAKE_MATCH_1} bytes (goal: under 1024)")
