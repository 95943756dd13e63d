# bench_wdm_gating: requests through ZQ_USB_R's request gate beside the same request through
# ZqUsb, and PnP stop/start cycles of each, on the simulated machine. Both drivers live in the
# program: ZqUsb's entry is DriverEntry, the class library's is KDriverEntry, and ZQ_USB_R's
# objects are linked in directly (the library reads its pool tag and driver class).
if(TARGET zq_usb_r_driver AND TARGET zqusb_driver)
  add_executable(bench_wdm_gating ${CMAKE_CURRENT_LIST_DIR}/wdm_gating.cpp)
  target_link_libraries(bench_wdm_gating PRIVATE zq_usb_r_driver zqusb_driver zq_winapi zq_sim zq_box
                        benchmark::benchmark_main)
endif()
