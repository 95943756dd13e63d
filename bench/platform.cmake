# Simulated machine: frames per second with a box streaming both directions.
if(TARGET zq_kernel_testkit)
  add_executable(bench_platform_frames ${CMAKE_CURRENT_LIST_DIR}/platform_frames.cpp)
  target_link_libraries(bench_platform_frames PRIVATE zq_kernel_testkit zq_sim benchmark::benchmark)
endif()
