# cmake -DGZIP=gzip -DIN=file -DOUT=file.gz -P gzip.cmake: gzip -9n, as Debian wants man
# pages and changelogs (no name or time stamp inside, so the package is reproducible).
execute_process(COMMAND ${GZIP} -9nc ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip ${IN}: ${r}")
endif()
