# Build helpers shared by every folder.
#
#   zq_add_gtest(NAME <target> PREFIX <ctest prefix> SOURCES ... [LIBS ...] [LABELS ...])
#       A GoogleTest program. Natively its cases are discovered as CTest tests named
#       <prefix><Suite>.<Case>; in a Windows build it is one CTest test run under Wine.
#   zq_wine_test(NAME <ctest name> COMMAND <exe target or path> [ARGS ...]
#                [ENVIRONMENT VAR=value ...] [WORKING_DIRECTORY dir])
#       (Windows builds) a test that runs an EXE under the project's Wine session. A value
#       that holds ';' (WINEDLLOVERRIDES lists) must write it as '\;'.
#
# CTest names begin with the part they test: sigvox., platform., kmdf., wdm., installer., tools.
# Tests labelled "concurrent" also run under ThreadSanitizer in ./run test.

macro(zq_setup_native)
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
  include(GoogleTest)
  if(SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
  elseif(SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  elseif(NOT SANITIZE STREQUAL "")
    message(FATAL_ERROR "SANITIZE must be address, thread or empty, not '${SANITIZE}'")
  endif()
endmacro()

macro(zq_setup_windows)
  # GoogleTest from the sources Debian ships, built with this toolchain.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  find_package(Threads REQUIRED)
  add_link_options(-static)
  # add_test runs EXEs through Wine, in the prefix that the native build's fixture starts.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${ZQ_WINE_PREFIX})
endmacro()

# zq_link_warnings(DIR): links zq_warnings into every target that compiles code, defined in DIR
# or any folder below it.
function(zq_link_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_link_libraries(${t} PRIVATE zq_warnings)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zq_link_warnings(${sub})
  endforeach()
endfunction()

function(zq_add_gtest)
  cmake_parse_arguments(T "" "NAME;PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  if(WIN32)
    zq_wine_test(NAME ${T_PREFIX}${T_NAME} COMMAND ${T_NAME})
  else()
    set(props TIMEOUT 300)
    if(T_LABELS)
      list(APPEND props LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${T_NAME} TEST_PREFIX ${T_PREFIX} DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props})
  endif()
endfunction()

function(zq_wine_test)
  cmake_parse_arguments(T "" "NAME;WORKING_DIRECTORY" "COMMAND;ENVIRONMENT" ${ARGN})
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
                       ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()

# The two Windows builds of this tree, and one Wine session (a CTest fixture) for their tests.
function(zq_add_windows_builds)
  find_program(MINGW32 i686-w64-mingw32-g++-posix)
  find_program(MINGW64 x86_64-w64-mingw32-g++-posix)
  find_program(WINE wine)
  if(NOT MINGW32 OR NOT MINGW64 OR NOT WINE)
    message(WARNING "mingw-w64 or Wine missing (./run setup installs them): no Windows builds")
    return()
  endif()
  include(ExternalProject)
  set(prefix ${CMAKE_BINARY_DIR}/wine-prefix)
  set(include_file ${CMAKE_BINARY_DIR}/windows-tests.cmake)
  file(WRITE ${include_file} "# generated: the Windows builds' tests, once they are built\n")
  # The cross builds run again only when a file of the tree changes (a new file is seen too).
  set(tree ${PROJECT_SOURCE_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
       ${tree}/CMakeLists.txt ${tree}/cmake/* ${tree}/platform/* ${tree}/signal/*
       ${tree}/driver_kmdf/* ${tree}/driver_wdm/* ${tree}/installer/* ${tree}/tools/*
       ${tree}/bench/* ${tree}/fuzz/*)
  foreach(arch i686 x86_64)
    ExternalProject_Add(windows-${arch}
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/windows-${arch}
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-${arch}.cmake
                 -DCMAKE_BUILD_TYPE=Release
                 -DZQ_WINE_PREFIX=${prefix}
                 -DBUILD_TESTING=ON
      INSTALL_COMMAND ""
      USES_TERMINAL_BUILD OFF)
    ExternalProject_Add_StepDependencies(windows-${arch} build ${sources})
    file(APPEND ${include_file}
      "if(EXISTS \"${CMAKE_BINARY_DIR}/windows-${arch}/CTestTestfile.cmake\")\n"
      "  subdirs(\"${CMAKE_BINARY_DIR}/windows-${arch}\")\n"
      "endif()\n")
  endforeach()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  add_test(NAME platform.wine.start
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-session.sh start ${prefix})
  add_test(NAME platform.wine.stop
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-session.sh stop ${prefix})
  set_tests_properties(platform.wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(platform.wine.stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 120)
endfunction()
