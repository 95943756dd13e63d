# bench_sigvox_vs_spandsp: sigvox and spandsp side by side on the same signals (./run bench
# prints its table). spandsp comes from Debian's libspandsp-dev and is linked here only.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(SPANDSP QUIET IMPORTED_TARGET spandsp)
endif()
if(SPANDSP_FOUND)
  add_executable(bench_sigvox_vs_spandsp ${CMAKE_CURRENT_LIST_DIR}/compare_spandsp.cpp)
  target_link_libraries(bench_sigvox_vs_spandsp PRIVATE sigvox sigvox_synth PkgConfig::SPANDSP
                        benchmark::benchmark)
else()
  message(STATUS "spandsp not found: bench_sigvox_vs_spandsp is not built (./run setup installs it)")
endif()
