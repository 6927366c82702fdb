# Reads the import and export tables of fitsfilter.dll and pemrox.dll with
# the target's objdump and fails on anything beyond what each may have:
# - fitsfilter.dll exports fltInfo, fltLoad and fltSave and imports only from
#   pemrox.dll, KERNEL32.dll and the C runtime (msvcrt.dll);
# - pemrox.dll exports the twelve kernel services and imports only from
#   KERNEL32.dll and msvcrt.dll;
# - neither holds C++ exception or RTTI machinery (no personality routine,
#   unwinder, __cxa_* or type information), nor a static initialiser.
# Run by CTest with -DOBJDUMP, -DMODULE and -DKERNEL; prints both tables.
cmake_minimum_required(VERSION 3.25)
function(read_tables dll imports_var exports_var symbols_var)
  execute_process(COMMAND ${OBJDUMP} -p ${dll} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${dll} failed: ${err}")
  endif()
  # Walks the dump line by line: "DLL Name: X" opens an import, each
  # "vma hint name" line below it is a function imported from it, and the
  # "[n] name" lines after "[Ordinal/Name Pointer] Table" are the exports.
  # A CMake list keeps a semicolon inside square brackets, so the brackets
  # (and any semicolon) go before the text is split into lines.
  string(REPLACE ";" "," out "${out}")
  string(REPLACE "[" "<" out "${out}")
  string(REPLACE "]" ">" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(names "")
  set(exports "")
  set(log "")
  set(in_exports FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\tDLL Name: (.+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
      string(APPEND log "\n  ${CMAKE_MATCH_1}:")
    elseif(line MATCHES "^\t[0-9a-f]+\t +[0-9]+  ([A-Za-z0-9_@]+)$")
      string(APPEND log " ${CMAKE_MATCH_1}")
    elseif(line MATCHES "^<Ordinal/Name Pointer> Table")
      set(in_exports TRUE)
    elseif(in_exports AND line MATCHES "^\t< *[0-9]+> ([A-Za-z0-9_@]+)$")
      list(APPEND exports "${CMAKE_MATCH_1}")
    else()
      set(in_exports FALSE)
    endif()
  endforeach()
  execute_process(COMMAND ${OBJDUMP} -t ${dll} OUTPUT_VARIABLE symbols)
  set(${imports_var} ${names} PARENT_SCOPE)
  set(${exports_var} ${exports} PARENT_SCOPE)
  set(${symbols_var} "${symbols}" PARENT_SCOPE)
  get_filename_component(name ${dll} NAME)
  list(JOIN exports " " shown)
  message(STATUS "${name} exports: ${shown}\n${name} imports:${log}")
endfunction()

set(failures "")
function(check dll allowed_imports expected_exports)
  read_tables(${dll} imports exports symbols)
  get_filename_component(name ${dll} NAME)
  foreach(import IN LISTS imports)
    string(TOLOWER "${import}" lower)
    if(NOT lower IN_LIST allowed_imports)
      string(APPEND failures "${name} imports from ${import}\n")
    endif()
  endforeach()
  list(SORT exports)
  list(SORT expected_exports)
  if(NOT exports STREQUAL expected_exports)
    string(APPEND failures "${name} exports ${exports}, not ${expected_exports}\n")
  endif()
  string(REGEX MATCHALL "[^\n]*(__cxa_[a-z_]+|__gxx_personality[a-z0-9_]*|__gcc_personality[a-z0-9_]*|_Unwind_[A-Za-z]+|_ZTI[A-Za-z0-9_]+|_ZTS[A-Za-z0-9_]+)" machinery "${symbols}")
  if(machinery)
    list(JOIN machinery "\n" machinery)
    string(APPEND failures "${name} holds exception or RTTI machinery:\n${machinery}\n")
  endif()
  # Loading the DLL runs no code of the project's: no static initialisers.
  # (The C runtime's own start-up, such as libgcc's frame registration, is
  # not the project's and carries no such symbol.)
  string(REGEX MATCHALL "[^\n]*_GLOBAL__sub_I_[A-Za-z0-9_.]+" initialisers "${symbols}")
  if(initialisers)
    list(JOIN initialisers "\n" initialisers)
    string(APPEND failures "${name} has static initialisers:\n${initialisers}\n")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

check(${MODULE} "pemrox.dll;kernel32.dll;msvcrt.dll" "fltInfo;fltLoad;fltSave")
check(${KERNEL} "kernel32.dll;msvcrt.dll"
  "kernelAlloc;kernelRealloc;kernelFree;kernelCompare;kernelCopy;kernelFill;kernelOpen;kernelClose;kernelRead;kernelWrite;kernelSeek;kernelPrepare8BitBitmap")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message("2 passed, 0 failed")
