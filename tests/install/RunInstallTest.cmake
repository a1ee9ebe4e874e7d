# Driven by ctest: install, build the consumer against the prefix, run it from
# another directory with nothing but the installed files.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "command failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
    -DEXPECTED_VERSION=${VERSION}
    # A sanitized library needs a sanitized host: the same flags as this build.
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)

# Run from an unrelated directory: the host finds the installed runtime
# library through its own RUNPATH, and the runtime library the plug-in beside
# it through its RUNPATH $ORIGIN.
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
    ${WORK_DIR}/consumer-build/consumer
  WORKING_DIRECTORY ${WORK_DIR}/elsewhere
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "consumer ok")
  message(FATAL_ERROR "consumer failed (${rc}):\n${out}\n${err}")
endif()

# The installed tree moved elsewhere still describes itself: the pkg-config
# files alone build and run a host, which finds the library through the run
# path it was linked with.
set(moved ${WORK_DIR}/moved)
file(RENAME ${prefix} ${moved})
find_program(PKG_CONFIG pkg-config REQUIRED)
function(pkg_config out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${moved}/lib/pkgconfig
      ${PKG_CONFIG} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
pkg_config(flags --cflags --libs qemo_polnet)
pkg_config(libdir --variable=libdir qemo_nnrt)
if(flags MATCHES "${prefix}" OR NOT flags MATCHES "-lqemo_nnrt" OR NOT flags MATCHES "-ffp-contract=off")
  message(FATAL_ERROR "pkg-config does not describe the moved installation: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
run(${CXX} ${extra} ${CONSUMER_DIR}/main.cpp ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/pc-consumer)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK_DIR}/pc-consumer
  WORKING_DIRECTORY ${WORK_DIR}/elsewhere
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "consumer ok")
  message(FATAL_ERROR "pkg-config consumer failed (${rc}):\n${out}\n${err}")
endif()

# One version everywhere: the VERSION file, pkg-config, the CMake package
# (the consumer asked for it exactly) and the tool.
pkg_config(pc_version --modversion qemo_polnet)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config says version ${pc_version}, VERSION says ${VERSION}")
endif()
if(EXISTS ${moved}/bin/qenn)
  run(${moved}/bin/qenn --version)
  if(NOT last_output STREQUAL "qenn ${VERSION}\n")
    message(FATAL_ERROR "qenn --version says '${last_output}', VERSION says ${VERSION}")
  endif()
endif()
message(STATUS "install contract holds")
