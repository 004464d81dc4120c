# cmake -DSOURCE=<tests/malloc> -DBINARY=<build folder> -P system_arena_cap.cmake
# Builds the arena probe with TILVAR_MALLOC=system, runs it without MALLOC_ARENA_MAX, and fails
# unless glibc kept to the server's cap of two arenas.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DTILVAR_MALLOC=system
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the probe failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the probe failed: ${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MALLOC_ARENA_MAX ${BINARY}/arena_probe
                RESULT_VARIABLE rc OUTPUT_VARIABLE arenas OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe failed: ${rc}")
endif()
if(arenas GREATER 2)
  message(FATAL_ERROR "a system-allocator build made ${arenas} malloc arenas for 16 threads; the cap is 2")
endif()
message(STATUS "system allocator: ${arenas} arenas for 16 threads")
