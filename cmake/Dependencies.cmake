# Third-party and platform libraries, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)

if(ANDROID)
  find_library(PELORIX_LIBLOG log REQUIRED)
  find_library(PELORIX_LIBCUTILS cutils REQUIRED)
  add_library(pelorix::log INTERFACE IMPORTED)
  target_link_libraries(pelorix::log INTERFACE ${PELORIX_LIBLOG})
else()
  # Debian ships the Android logging library in a private directory.
  find_path(PELORIX_LIBLOG_INCLUDE android/log.h PATH_SUFFIXES android REQUIRED)
  find_library(PELORIX_LIBLOG log PATH_SUFFIXES android REQUIRED
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
  get_filename_component(PELORIX_LIBLOG_DIR ${PELORIX_LIBLOG} DIRECTORY)
  add_library(pelorix::log INTERFACE IMPORTED)
  target_include_directories(pelorix::log INTERFACE ${PELORIX_LIBLOG_INCLUDE})
  target_link_libraries(pelorix::log INTERFACE ${PELORIX_LIBLOG})
  target_link_options(pelorix::log INTERFACE "LINKER:-rpath,${PELORIX_LIBLOG_DIR}")
endif()

if(PELORIX_BUILD_OPENCL)
  find_package(OpenCL REQUIRED)
endif()

if(PELORIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(PELORIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
