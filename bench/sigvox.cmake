# bench_sigvox: the sigvox detectors' per-block cost; every bench/sigvox_*.cpp is part of it.
file(GLOB sigvox_bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/sigvox_*.cpp)
add_executable(bench_sigvox ${sigvox_bench_sources})
target_link_libraries(bench_sigvox PRIVATE sigvox sigvox_synth benchmark::benchmark_main)
