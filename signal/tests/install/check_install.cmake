# cmake -P: install the sigvox component, then build the consumer both ways and run it, against
# each release.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component sigvox)
foreach(f include/sigvox.h lib/libsigvox.so lib/cmake/sigvox/sigvoxConfig.cmake lib/pkgconfig/sigvox.pc
          lib/libsigvox_2600.so lib/pkgconfig/sigvox_2600.pc)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/cmake -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK}/cmake)
run(${WORK}/cmake/consumer)
run(${WORK}/cmake/consumer_2600)

set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
run(pkg-config --cflags --libs sigvox)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK}/pc)
run(${CXX} ${CONSUMER}/consumer.cpp ${flags} -Wl,-rpath,${PREFIX}/lib -o ${WORK}/pc/consumer)
run(${WORK}/pc/consumer)

# Release 2.6.0.0 through its own .pc file.
run(pkg-config --cflags --libs sigvox_2600)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -DCONSUMER_RELEASE_2600 ${CONSUMER}/consumer.cpp ${flags} -Wl,-rpath,${PREFIX}/lib -o ${WORK}/pc/consumer_2600)
run(${WORK}/pc/consumer_2600)
