# Fixes commit and build date at configure time. The date honours SOURCE_DATE_EPOCH so that
# builds are reproducible; the commit is empty outside a git checkout.
find_package(Git QUIET)
set(LUMA_COMMIT "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE LUMA_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _luma_git_rc ERROR_QUIET)
  if(NOT _luma_git_rc EQUAL 0)
    set(LUMA_COMMIT "")
  endif()
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself when it is set.
string(TIMESTAMP LUMA_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
set(LUMA_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
configure_file(${CMAKE_SOURCE_DIR}/src/app/build_info.cpp.in ${LUMA_BUILD_INFO_CPP} @ONLY)
