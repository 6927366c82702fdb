# Installs the Windows build into a scratch prefix, builds the example host
# against the installed package with the same toolchain, puts it in a folder
# with the two installed DLLs and nothing else, and runs it under Wine.
# Run by CTest with -DBUILD_DIR, -DWORK_DIR, -DEXAMPLE_DIR, -DTOOLCHAIN,
# -DGENERATOR, -DSAMPLE and -DWINE (the command that runs a Windows program).
cmake_minimum_required(VERSION 3.25)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The toolchain searches packages under the target's root only, so the
# package is named by its folder.
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dfitsfilter_DIR=${prefix}/lib/cmake/fitsfilter)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

set(shipped ${WORK_DIR}/shipped)
file(MAKE_DIRECTORY ${shipped})
file(COPY ${WORK_DIR}/build/example_host_win.exe ${prefix}/bin/fitsfilter.dll ${prefix}/bin/pemrox.dll
     DESTINATION ${shipped})
run(${WINE} ${shipped}/example_host_win.exe ${SAMPLE} ${WORK_DIR}/saved.fits)
string(REPLACE "\r\n" "\n" run_output "${run_output}")
set(expected "page 1: 256 x 256, 16 bits, 256 rows\npage 2: 200 x 150, 8 bits, 150 rows\npage 3: 128 x 128, 32 bits, 128 rows\nsaved page 2: 200 x 150, 8 bits, loads back the same\n")
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "example_host_win printed\n${run_output}\ninstead of\n${expected}")
endif()
file(GLOB contents RELATIVE ${shipped} ${shipped}/*)
message("ran from a folder holding only: ${contents}")
message("1 passed, 0 failed")
