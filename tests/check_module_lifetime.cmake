cmake_minimum_required(VERSION 3.25)
# Fails when the module MODULE (Linux) needs any piece of the runtime's own
# one-time setup or teardown: a guarded function-local static
# (__cxa_guard_acquire), a destructor run at exit (__cxa_atexit, atexit), or a
# lock or once of the thread library (pthread_mutex_lock, pthread_once). Such
# a guard or lock can be held by a thread a forked child does not have, and an
# object destroyed at exit may still be used by an export on another thread.
# glibc's wide printf is refused too: every call takes the process-wide
# conversion lock (__gconv_lock), which fork does not hand over to the child.
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE} OUTPUT_VARIABLE dump
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D ${MODULE} failed (${rc})")
endif()
set(refused __cxa_guard_acquire __cxa_atexit atexit pthread_mutex_lock pthread_once
    swprintf vswprintf __swprintf_chk __vswprintf_chk)
foreach(symbol ${refused})
  if(dump MATCHES "[ \t]${symbol}(@|\n|$)")
    message(FATAL_ERROR "${MODULE} needs ${symbol}")
  endif()
endforeach()
message(STATUS "${MODULE} needs none of: ${refused}")
