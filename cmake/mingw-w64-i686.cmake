# Cross-compiles for 32-bit Windows with Debian's mingw-w64 toolchain
# (g++-mingw-w64-i686-posix); the tests run under 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(FITSFILTER_MINGW_TRIPLE i686-w64-mingw32)
set(FITSFILTER_WINE_LOADER /usr/lib/wine/wine)
set(FITSFILTER_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
