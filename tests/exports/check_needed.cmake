cmake_minimum_required(VERSION 3.25)
# Fails unless LIBRARY names NEEDED (a library file name prefix such as
# libOpenCL.so) among its dynamic dependencies.
execute_process(COMMAND ${READELF} --dynamic --wide ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(FIND "${table}" "Shared library: [${NEEDED}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${LIBRARY} does not link ${NEEDED}")
endif()
message(STATUS "${LIBRARY} links ${NEEDED}")
