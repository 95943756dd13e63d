# bench_kmdf_streams: the CPU cost of streaming through ZqUsb on the simulated machine.
add_executable(bench_kmdf_streams ${CMAKE_CURRENT_LIST_DIR}/kmdf_streams.cpp)
target_link_libraries(bench_kmdf_streams PRIVATE zqusb_protocol zqusb_driver zq_winapi zq_sim zq_box benchmark::benchmark_main)
