# cmake -DBUILD=<build tree> -DOUT=<scratch> -P build_package.cmake
# Builds the Debian package as a user does (cpack in the build tree) into OUT, unpacks it into
# OUT/root, and stages `cmake --install` into OUT/stage (DESTDIR, prefix /usr) to compare.
# Nothing is installed on the machine.
foreach(v BUILD OUT)
  if(NOT ${v})
    message(FATAL_ERROR "${v} not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${r}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
run(${CMAKE_CPACK_COMMAND} -G DEB -B ${OUT} --config ${BUILD}/CPackConfig.cmake)
file(GLOB debs ${OUT}/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one package in ${OUT}, found ${n}: ${debs}")
endif()
run(dpkg-deb -x ${debs} ${OUT}/root)
run(${CMAKE_COMMAND} -E env DESTDIR=${OUT}/stage ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr)
message(STATUS "package ${debs} unpacked into ${OUT}/root")
