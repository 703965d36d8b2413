# Build-time values. The commit and the build date are read on every build (a script run by a
# custom target), and the generated source is rewritten only when they change, so an unchanged
# tree does not relink. Both come from the source: the date is SOURCE_DATE_EPOCH when set, else
# the commit date of HEAD; the commit is empty outside a git checkout.
set(LUMA_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(luma_build_info
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${LUMA_BUILD_INFO_CPP}
    -DLUMA_VERSION=${LUMA_VERSION}
    -DLUMA_CHANNEL=${LUMA_CHANNEL}
    -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  BYPRODUCTS ${LUMA_BUILD_INFO_CPP}
  COMMENT "Reading the source revision"
  VERBATIM)
