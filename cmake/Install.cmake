# What `cmake --install` puts where, for other host programs to build
# against the filter's ABI:
#
#   bin/fitsfilter                          the host program
#   lib/libpemrox.so*                       the kernel library
#   lib/fitsfilter/libfitsfilter.so         the filter module (loaded with dlopen)
#   include/fitsfilter/host/{filter,kernel}.h
#   lib/cmake/fitsfilter/                   find_package(fitsfilter): fitsfilter::pemrox,
#                                           fitsfilter::headers, fitsfilter::module and
#                                           FITSFILTER_MODULE_PATH
#   lib/pkgconfig/fitsfilter.pc             pkg-config: -I and -lpemrox; the
#                                           variable `module` names the module
#
# On Windows (presets win32, win64) bin/ holds pemrox.dll and fitsfilter.dll
# side by side, and lib/ the import library libpemrox.dll.a.
#
# Everything is found relative to where it is installed, so an installed
# tree can be moved or installed with --prefix.
include(CMakePackageConfigHelpers)

# Installed binaries carry no debug information, as if installed with
# `cmake --install --strip`; the build tree keeps it for debugging.
option(FITSFILTER_INSTALL_STRIP "Strip the installed program and libraries" ON)
if(FITSFILTER_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()

if(WIN32)
  # Windows finds a DLL's imports beside it: fitsfilter.dll goes to bin/
  # with pemrox.dll.
  set(FITSFILTER_MODULE_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
  set(FITSFILTER_MODULE_FILE_NAME fitsfilter.dll)
  set(fitsfilter_pc_moduledir "\${prefix}/${CMAKE_INSTALL_BINDIR}")
else()
  set(FITSFILTER_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/fitsfilter)
  set(FITSFILTER_MODULE_FILE_NAME libfitsfilter.so)
  set(fitsfilter_pc_moduledir "\${libdir}/fitsfilter")
endif()
set(FITSFILTER_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fitsfilter)

# The ABI headers alone, for a host that finds the kernel by other means.
add_library(fitsfilter_headers INTERFACE)
target_include_directories(fitsfilter_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/fitsfilter>)
set_target_properties(fitsfilter_headers PROPERTIES EXPORT_NAME headers)
set_target_properties(fitsfilter PROPERTIES EXPORT_NAME module
  INSTALL_RPATH "$ORIGIN/..")

install(TARGETS pemrox fitsfilter_headers EXPORT fitsfilterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS fitsfilter EXPORT fitsfilterTargets
  LIBRARY DESTINATION ${FITSFILTER_MODULE_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/host/filter.h ${PROJECT_SOURCE_DIR}/host/kernel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fitsfilter/host)

if(TARGET fitsfilter_cli)
  file(RELATIVE_PATH fitsfilter_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(fitsfilter_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${fitsfilter_bin_to_lib}")
  install(TARGETS fitsfilter_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT fitsfilterTargets NAMESPACE fitsfilter:: DESTINATION ${FITSFILTER_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/fitsfilterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fitsfilterConfig.cmake
  INSTALL_DESTINATION ${FITSFILTER_CMAKE_INSTALL_DIR}
  PATH_VARS FITSFILTER_MODULE_INSTALL_DIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fitsfilterConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fitsfilterConfig.cmake ${PROJECT_BINARY_DIR}/fitsfilterConfigVersion.cmake
  DESTINATION ${FITSFILTER_CMAKE_INSTALL_DIR})

# pkg-config finds the prefix from where the .pc file lies.
file(RELATIVE_PATH fitsfilter_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" fitsfilter_pc_to_prefix "${fitsfilter_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/fitsfilter.pc.in ${PROJECT_BINARY_DIR}/fitsfilter.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fitsfilter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A host program built against the installed package: install into a
# scratch prefix, then configure, build and run tests/install/example_host.
# Sanitized builds are left out: their libraries need the sanitizer runtime
# that a plain host program does not link.
if(FITSFILTER_BUILD_TESTS AND NOT FITSFILTER_SANITIZE AND TARGET fitsfilter_cli)
  add_test(NAME install_example_host
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test
      -DEXAMPLE_DIR=${PROJECT_SOURCE_DIR}/tests/install/example_host
      -DSAMPLE=${PROJECT_SOURCE_DIR}/samples/sample.fits
      -DGENERATOR=${CMAKE_GENERATOR}
      -P ${PROJECT_SOURCE_DIR}/tests/install/run.cmake)
  set_tests_properties(install_example_host PROPERTIES TIMEOUT 300 RUN_SERIAL ON)
endif()
