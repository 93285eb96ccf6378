# cmake -DBUILD=<build tree> -DOUT=<scratch> -P build_package.cmake
# Builds the Debian packages as a user does (cpack in the build tree) into OUT, unpacks them
# into OUT/root, and stages `cmake --install` into OUT/stage (DESTDIR, prefix /usr) to compare.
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
if(NOT debs)
  message(FATAL_ERROR "no package in ${OUT}")
endif()
# All the build's packages into one root, as installed side by side.
foreach(deb IN LISTS debs)
  run(dpkg-deb -x ${deb} ${OUT}/root)
endforeach()
run(${CMAKE_COMMAND} -E env DESTDIR=${OUT}/stage ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr)
message(STATUS "packages ${debs} unpacked into ${OUT}/root")
