# Makes the Wine prefix that the Windows tests run in, once: later runs find
# it booted and return at once. Run by CTest with -DLOADER (the Wine loader),
# -DENV (the environment for it, a list) and -DPREFIX.
if(EXISTS ${PREFIX}/system.reg)
  return()
endif()
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENV} ${LOADER} wineboot -i
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
# wineboot returns before the server has written the registry: wait for it.
get_filename_component(wine_dir ${LOADER} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENV} ${wine_dir}/wineserver -w)
if(NOT result EQUAL 0 OR NOT EXISTS ${PREFIX}/system.reg)
  message(FATAL_ERROR "wineboot failed (${result}) for ${PREFIX}\n${out}\n${err}")
endif()
message(STATUS "booted ${PREFIX}")
