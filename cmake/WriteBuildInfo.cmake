# Writes build_info.cpp from build_info.cpp.in; run with cmake -P by the luma_build_info target.
find_package(Git QUIET)
set(LUMA_COMMIT "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE LUMA_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(LUMA_COMMIT "")
  endif()
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself when it is set. Without it the date is the
# time of the first build of this commit, so rebuilding an unchanged tree changes nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
  string(REGEX MATCH "commit = \"([0-9a-f]*)\"" _ "${previous}")
  set(previous_commit "${CMAKE_MATCH_1}")
  string(REGEX MATCH "date = \"([^\"]*)\"" _ "${previous}")
  set(previous_date "${CMAKE_MATCH_1}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH} OR NOT previous_commit STREQUAL LUMA_COMMIT OR NOT previous_date)
  string(TIMESTAMP LUMA_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  set(LUMA_BUILD_DATE "${previous_date}")
endif()
configure_file(${SOURCE_DIR}/src/config/build_info.cpp.in ${OUTPUT} @ONLY)
