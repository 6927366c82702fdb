# Cross-compiles for 64-bit Windows with Debian's mingw-w64 toolchain
# (g++-mingw-w64-x86-64-posix); the tests run under 64-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(FITSFILTER_MINGW_TRIPLE x86_64-w64-mingw32)
set(FITSFILTER_WINE_LOADER /usr/lib/wine/wine64)
set(FITSFILTER_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
