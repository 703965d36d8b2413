# Writes build_info.cpp from build_info.cpp.in; run with cmake -P by the luma_build_info target.
# Everything in it comes from the source, so two builds of one commit are identical: the commit
# is HEAD's, and the build date is SOURCE_DATE_EPOCH when set, else the commit date of HEAD
# ("unknown" outside a git checkout). configure_file rewrites the file only when it changes, so an
# unchanged tree does not relink.
find_package(Git QUIET)
set(LUMA_COMMIT "")
set(commit_epoch "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%h%n%ct --abbrev=7
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^([0-9a-f]+)\n([0-9]+)$")
    set(LUMA_COMMIT "${CMAKE_MATCH_1}")
    set(commit_epoch "${CMAKE_MATCH_2}")
  endif()
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set (here: in this script's process only).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT commit_epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${commit_epoch}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP LUMA_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  set(LUMA_BUILD_DATE "unknown")
endif()
configure_file(${SOURCE_DIR}/src/config/build_info.cpp.in ${OUTPUT} @ONLY)
