cmake_minimum_required(VERSION 3.25)
# Fails when MODULE carries server-end code: the listener, accept, stop signals
# or error texts, which only the peer programs and the tests link.
#   NM       the nm of the module's toolchain
#   MODULE   the module; its full symbol table is read from MODULE.debug when
#            the build split it off, else from MODULE itself
#   DYNAMIC  ON to check the dynamic symbol table too (ELF; nm -D)
#   KNOWN    a symbol the full table must show (default PipeOpenForWrite), so
#            that a stripped or unreadable file cannot pass for a clean one
#            (the dynamic table must show an export)
if(NOT NM OR NOT MODULE)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DMODULE=<file> [-DDYNAMIC=ON] -P check_module_symbols.cmake")
endif()

set(server_end
    "PipeListener|PipeConnection|PipeReadResult"
    "PrepareStopSignals|WaitForStopSignal|RequestStop"
    "platform::ErrorText|platform::ClassifyError"
    "[ _]accept4?(@|$)|[ _]signalfd(@|$)"
    "ConnectNamedPipe|CreateNamedPipeW|DisconnectNamedPipe|ImpersonateNamedPipeClient")
list(JOIN server_end "|" server_end)

# check(<label> <must hold> <nm arguments...>)
function(check label known)
  execute_process(COMMAND ${NM} -C ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed (${rc}): ${err}")
  endif()
  if(NOT out MATCHES "${known}")
    message(FATAL_ERROR "${label}: no ${known} in the table; not a symbol table of the module")
  endif()
  string(REGEX MATCHALL "[^\n]*(${server_end})[^\n]*" hits "${out}")
  foreach(hit ${hits})
    message(NOTICE "server-end symbol in ${label}: ${hit}")
  endforeach()
  if(hits)
    message(FATAL_ERROR "${label}: the module carries server-end code")
  endif()
  message(STATUS "${label}: no server-end symbol")
endfunction()

set(full ${MODULE})
if(EXISTS ${MODULE}.debug)
  set(full ${MODULE}.debug)
endif()
if(NOT KNOWN)
  set(KNOWN PipeOpenForWrite)
endif()
check("nm ${full}" "${KNOWN}" ${full})
if(DYNAMIC)
  check("nm -D ${MODULE}" "cmpexaApi_putBlackList" -D ${MODULE})
endif()
