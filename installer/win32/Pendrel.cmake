# The 64-bit Windows program, its DIFxAPI test double and its tests under Wine.
# Included from installer/CMakeLists.txt: relative paths are from installer/.

add_executable(Pendrel WIN32
  ${PENDREL_CORE_SOURCES}
  win32/PendrelApp.cpp
  win32/PendrelDlg.cpp
  win32/Win32Platform.cpp
  win32/ZqDialog.cpp
  win32/Pendrel.rc)
target_include_directories(Pendrel PRIVATE core/include win32)
target_compile_definitions(Pendrel PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Pendrel PRIVATE comctl32)
target_link_options(Pendrel PRIVATE -municode)
set_source_files_properties(win32/Pendrel.rc PROPERTIES OBJECT_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/win32/res/Pendrel.ico;${CMAKE_CURRENT_SOURCE_DIR}/win32/Pendrel.manifest")

# difxapi.dll double, in a folder of its own so that it is only found where a test puts it.
add_library(difxapi_double SHARED tests/difxapi_double/difxapi_double.cpp tests/difxapi_double/difxapi.def)
target_include_directories(difxapi_double PRIVATE win32)
set_target_properties(difxapi_double PROPERTIES
  OUTPUT_NAME difxapi PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/double
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/double)

# Drives the real program: starts it in prepared folders, presses its buttons, reads its
# message boxes and checks the log and the Windows directory.
add_library(pendrel_window_driver STATIC tests/wine/window_driver.cpp)
target_include_directories(pendrel_window_driver PUBLIC tests/wine)
target_compile_definitions(pendrel_window_driver PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

add_executable(pendrel_wine_test tests/wine/pendrel_wine_test.cpp)
target_link_libraries(pendrel_wine_test PRIVATE pendrel_window_driver version GTest::gtest_main Threads::Threads)
add_dependencies(pendrel_wine_test Pendrel difxapi_double)

# For screenshots and hand checks: pendrel_poke about|close.
add_executable(pendrel_poke tests/wine/pendrel_poke.cpp)
target_link_libraries(pendrel_poke PRIVATE pendrel_window_driver)
target_link_options(pendrel_poke PRIVATE -municode)

# Wine's own difxapi.dll (stubs) would silently win over the double beside the program. (The
# session's prefix is made already, so the Mono and Gecko overrides are not needed here.)
zq_wine_test(NAME installer.wine.pendrel COMMAND pendrel_wine_test
             ENVIRONMENT "WINEDLLOVERRIDES=difxapi=n")
# The tests share the prefix's Windows directory (the install logs, the cleaned-up libraries).
set_tests_properties(installer.wine.pendrel PROPERTIES RESOURCE_LOCK pendrel_windows_directory)
