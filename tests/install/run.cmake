# Installs the build tree into a scratch prefix and builds a host program
# against it, twice: through find_package(fitsfilter) and through
# pkg-config. Run by CTest with -DBUILD_DIR, -DWORK_DIR, -DEXAMPLE_DIR,
# -DSAMPLE and -DGENERATOR.
function(run)
  cmake_parse_arguments(R "" "EXPECT" "COMMAND;ENV" ${ARGN})
  if(R_ENV)
    set(R_COMMAND ${CMAKE_COMMAND} -E env ${R_ENV} ${R_COMMAND})
  endif()
  execute_process(COMMAND ${R_COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${R_COMMAND}\n${out}\n${err}")
  endif()
  if(R_EXPECT AND NOT out MATCHES "${R_EXPECT}")
    message(FATAL_ERROR "${R_COMMAND} printed\n${out}\nwhich lacks: ${R_EXPECT}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installed program loads the installed module and nothing else: files
# named like the module beside it or where the build tree keeps its module
# are never tried.
file(WRITE ${prefix}/bin/libfitsfilter.so "not a module")
file(WRITE ${prefix}/Common/libfitsfilter.so "not a module")
run(COMMAND ${prefix}/bin/fitsfilter info ${SAMPLE} --json EXPECT "\"totalPages\":3")
file(REMOVE ${prefix}/bin/libfitsfilter.so)
file(REMOVE_RECURSE ${prefix}/Common)
run(COMMAND ${prefix}/bin/fitsfilter --version EXPECT "\nmodule: ${prefix}/lib[^ ]*/fitsfilter/libfitsfilter.so \\(built with")

# The manual page, the completions and the FITS type, where their readers
# look below the prefix.
foreach(file IN ITEMS share/man/man1/fitsfilter.1 share/bash-completion/completions/fitsfilter
    share/zsh/site-functions/_fitsfilter share/fish/vendor_completions.d/fitsfilter.fish
    share/mime/packages/fitsfilter.xml)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "cmake --install put no ${file} below the prefix")
  endif()
endforeach()

# Installed binaries carry no debug information.
find_program(READELF readelf)
if(READELF)
  file(GLOB_RECURSE installed_modules ${prefix}/*/libfitsfilter.so ${prefix}/*/libpemrox.so)
  foreach(binary IN ITEMS ${prefix}/bin/fitsfilter ${installed_modules})
    run(COMMAND ${READELF} --section-headers --wide ${binary})
    if(run_output MATCHES "\\.debug_")
      message(FATAL_ERROR "${binary} was installed with debug information")
    endif()
  endforeach()
endif()

# find_package(fitsfilter)
run(COMMAND ${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(COMMAND ${WORK_DIR}/cmake-build/example_host ${SAMPLE}
    EXPECT "page 1: 256 x 256, 16 bits, 256 rows\npage 2: 200 x 150, 8 bits, 150 rows\npage 3: 128 x 128, 32 bits, 128 rows")

# pkg-config
find_program(PKG_CONFIG pkg-config)
find_program(C_COMPILER NAMES cc gcc clang)
file(GLOB_RECURSE pc_files ${prefix}/*/fitsfilter.pc)
if(PKG_CONFIG AND C_COMPILER AND pc_files)
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(env PKG_CONFIG_PATH=${pc_dir})
  run(COMMAND ${PKG_CONFIG} --cflags --libs fitsfilter ENV ${env})
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  run(COMMAND ${PKG_CONFIG} --variable=module fitsfilter ENV ${env})
  string(STRIP "${run_output}" module)
  string(REGEX MATCH "-L[^ ]+" libdir_flag "${flags}")
  string(SUBSTRING "${libdir_flag}" 2 -1 libdir)
  run(COMMAND ${C_COMPILER} ${EXAMPLE_DIR}/example_host.c -o ${WORK_DIR}/pc-example_host
          "-DFITSFILTER_MODULE_PATH=\"${module}\"" ${flags} -Wl,-rpath,${libdir} -ldl)
  run(COMMAND ${WORK_DIR}/pc-example_host ${SAMPLE} EXPECT "page 3: 128 x 128, 32 bits, 128 rows")
else()
  message(STATUS "pkg-config or a C compiler is missing; the .pc file was not tried")
endif()

# The desktop's image loader, installed outside gdk-pixbuf's own folder with
# a loader cache of its own: a gdk-pixbuf client loads the sample through
# it, the loader finding the installed module and kernel by itself.
file(GLOB_RECURSE loader_caches ${prefix}/*/loaders.cache)
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
# (Lines, not semicolons: a semicolon would split the CMake argument.)
set(gi_load "import gi\ngi.require_version('GdkPixbuf', '2.0')\nfrom gi.repository import GdkPixbuf")
if(loader_caches AND SYSTEM_PYTHON)
  execute_process(COMMAND ${SYSTEM_PYTHON} -c "${gi_load}" RESULT_VARIABLE no_gi OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT loader_caches)
  message(STATUS "no FITS loader was installed (gdk-pixbuf's development files are missing)")
elseif(NOT SYSTEM_PYTHON OR no_gi)
  message(STATUS "Python's gi with GdkPixbuf is missing; the installed loader was not tried")
else()
  list(GET loader_caches 0 loader_cache)
  run(COMMAND ${SYSTEM_PYTHON} -c
        "${gi_load}\np = GdkPixbuf.Pixbuf.new_from_file('${SAMPLE}')\nprint(p.get_width(), p.get_height())"
      ENV GDK_PIXBUF_MODULE_FILE=${loader_cache} EXPECT "256 256")
endif()
