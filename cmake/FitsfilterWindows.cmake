# What the Windows build (presets win32 and win64) does differently.
#
# Every program and DLL lands in <build>/bin, so that the tests, the example
# host and Wine find fitsfilter.dll and pemrox.dll beside each other, as a
# Windows host ships them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# The 64-bit Windows ABI aligns the stack to 16 bytes only, and GCC may spill
# 32-byte AVX registers with aligned moves (the module's x86-64-v3 loops):
# the assembler turns every aligned vector move into an unaligned one, which
# costs nothing on processors that have AVX.
add_compile_options(-Wa,-muse-unaligned-vector-move)

# A DLL that needs only what every Windows system has: the GCC and C++
# runtimes (and the threads library the posix toolchain would otherwise pull
# in) are linked statically, undefined symbols are errors, and the exports
# come from the target's .def file alone. What remains imported is checked
# by the windows_dll_tables test.
function(fitsfilter_windows_dll target)
  target_link_options(${target} PRIVATE -static -Wl,--no-undefined -Wl,--dynamicbase -Wl,--nxcompat)
endfunction()
