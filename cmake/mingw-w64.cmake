# What both Windows toolchain files share: Debian's mingw-w64 compilers for
# FITSFILTER_MINGW_TRIPLE, and Wine to run what they build. The including
# file sets CMAKE_SYSTEM_PROCESSOR, FITSFILTER_MINGW_TRIPLE,
# FITSFILTER_WINE_LOADER and FITSFILTER_WINE_ARCH first. The posix-thread
# variant gives the tests std::thread; the DLLs use no threads of their own.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${FITSFILTER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FITSFILTER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${FITSFILTER_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${FITSFILTER_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${FITSFILTER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the Windows programs under Wine: headless, quiet, in a prefix
# of its own inside the build tree (booted once by the test fixture in
# FitsfilterWindows.cmake). Mono and Gecko are not wanted, so their
# installers never start.
set(FITSFILTER_WINE_ENV WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEARCH=${FITSFILTER_WINE_ARCH} WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=" DISPLAY=)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${FITSFILTER_WINE_ENV} ${FITSFILTER_WINE_LOADER})
