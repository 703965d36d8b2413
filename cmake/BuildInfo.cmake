# Build-time values. The commit and the build date are taken on every build (a script run by a
# custom target), and the generated source is rewritten only when they change, so an unchanged
# tree does not relink. The date honours SOURCE_DATE_EPOCH for reproducible builds; the commit is
# empty outside a git checkout.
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
