# re2::re2 for an RE2 that needs abseil and ships no CMake package: the library and header found
# directly, the abseil modules that re2.pc requires as the targets of abseil's CMake package.
# Sets re2_FOUND; leaves it unset where re2.pc names no abseil module or abseil has no CMake
# package (the caller then asks pkg-config).
find_file(LUMA_RE2_PC re2.pc
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig /usr/lib/pkgconfig /usr/share/pkgconfig
  NO_DEFAULT_PATH)
if(NOT LUMA_RE2_PC)
  return()
endif()
file(STRINGS "${LUMA_RE2_PC}" _luma_re2_requires REGEX "^Requires:")
string(REGEX MATCHALL "absl_[a-z0-9_]+" _luma_re2_absl_modules "${_luma_re2_requires}")
if(NOT _luma_re2_absl_modules)
  return()
endif()
find_package(absl CONFIG QUIET)
find_path(LUMA_RE2_INCLUDE_DIR re2/re2.h)
find_library(LUMA_RE2_LIBRARY NAMES re2)
if(NOT absl_FOUND OR NOT LUMA_RE2_INCLUDE_DIR OR NOT LUMA_RE2_LIBRARY)
  return()
endif()
set(_luma_re2_absl_targets "")
foreach(_module IN LISTS _luma_re2_absl_modules)
  # absl_absl_check -> absl::absl_check (REGEX REPLACE would take every "absl_" from the start)
  string(SUBSTRING "${_module}" 5 -1 _name)
  set(_target "absl::${_name}")
  if(NOT TARGET ${_target})
    message(STATUS "RE2 needs ${_module}, which abseil's CMake package lacks: asking pkg-config")
    return()
  endif()
  list(APPEND _luma_re2_absl_targets ${_target})
endforeach()
add_library(re2::re2 UNKNOWN IMPORTED)
set_target_properties(re2::re2 PROPERTIES
  IMPORTED_LOCATION "${LUMA_RE2_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LUMA_RE2_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${_luma_re2_absl_targets};Threads::Threads")
set(re2_FOUND TRUE)
message(STATUS "RE2: ${LUMA_RE2_LIBRARY}, with abseil's CMake package")
