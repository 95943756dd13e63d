# bench_wdm_streams: the CPU cost of streaming through ZQ_USB_R on the simulated machine, beside
# the same second through ZqUsb (what bench_kmdf_streams measures), both drivers in one program.
if(TARGET zq_usb_r_driver AND TARGET zqusb_driver)
  add_executable(bench_wdm_streams ${CMAKE_CURRENT_LIST_DIR}/wdm_streams.cpp)
  target_link_libraries(bench_wdm_streams PRIVATE zq_usb_r_driver zqusb_driver zq_winapi zq_sim zq_box
                        benchmark::benchmark_main)
endif()
