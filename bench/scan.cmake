# bench_scan: sigvox-scan's throughput in hours of 8 kHz audio per second of wall time, on one
# core and on all, for one long recording and for a batch of short ones.
if(TARGET sigvox_scan_core)
  add_executable(bench_scan ${CMAKE_CURRENT_LIST_DIR}/scan_throughput.cpp)
  target_link_libraries(bench_scan PRIVATE sigvox_scan_core sigvox_synth benchmark::benchmark)
endif()
