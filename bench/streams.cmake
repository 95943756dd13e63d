# bench_streams: the CPU cost of a second of streaming both ways through each driver edition on
# the simulated machine, ZQ_USB_R beside ZqUsb in one program.
add_executable(bench_streams ${CMAKE_CURRENT_LIST_DIR}/streams.cpp)
target_link_libraries(bench_streams PRIVATE zqusb_protocol zq_usb_r_driver zqusb_driver zq_winapi zq_sim zq_box
                      benchmark::benchmark_main)
