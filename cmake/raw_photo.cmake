# libtiff (TIFF photos, DNG out) and LibRaw (DNG and camera raw files in) for
# the harness and its fuzz target. LibRaw's pkg-config file asks every
# consumer to link with -fopenmp, which under clang pulls in a second OpenMP
# runtime beside the one libraw_r.so already names; the library itself
# carries its dependencies, so it is linked plainly.
if(TARGET pelorix_raw_photo)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(LIBRAW REQUIRED libraw_r)
find_library(PELORIX_LIBRAW_LIBRARY NAMES raw_r HINTS ${LIBRAW_LIBRARY_DIRS} REQUIRED)
add_library(pelorix_raw_photo INTERFACE)
target_include_directories(pelorix_raw_photo SYSTEM INTERFACE ${LIBRAW_INCLUDE_DIRS})
target_link_libraries(pelorix_raw_photo INTERFACE PkgConfig::LIBTIFF ${PELORIX_LIBRAW_LIBRARY})
