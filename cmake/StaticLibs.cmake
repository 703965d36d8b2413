# luma::yaml-cpp, luma::re2 and luma::fmt: the libraries as luma links them. With LUMA_STATIC_LIBS
# the static archive of the -dev package where it ships one (else the shared library, with a
# note) and fmt header-only; without it the shared libraries as their packages export them.
# (Boost.JSON follows Boost_USE_STATIC_LIBS, set before find_package.)

# yaml-cpp 0.7 exports the target yaml-cpp, 0.8 also yaml-cpp::yaml-cpp.
set(_luma_yaml_target yaml-cpp)
if(TARGET yaml-cpp::yaml-cpp)
  set(_luma_yaml_target yaml-cpp::yaml-cpp)
endif()

add_library(luma::yaml-cpp INTERFACE IMPORTED)
add_library(luma::re2 INTERFACE IMPORTED)
add_library(luma::fmt INTERFACE IMPORTED)

# RE2 as found in CMakeLists.txt: its CMake package (target re2::re2) or pkg-config.
if(re2_FOUND)
  set(_luma_re2_shared re2::re2)
else()
  set(_luma_re2_shared PkgConfig::RE2)
endif()

if(NOT LUMA_STATIC_LIBS)
  target_link_libraries(luma::yaml-cpp INTERFACE ${_luma_yaml_target})
  target_link_libraries(luma::re2 INTERFACE ${_luma_re2_shared})
  target_link_libraries(luma::fmt INTERFACE fmt::fmt)
  return()
endif()

find_library(LUMA_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a)
if(LUMA_YAML_CPP_ARCHIVE)
  get_target_property(_luma_yaml_includes ${_luma_yaml_target} INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(luma::yaml-cpp INTERFACE ${_luma_yaml_includes})
  target_link_libraries(luma::yaml-cpp INTERFACE ${LUMA_YAML_CPP_ARCHIVE})
else()
  message(STATUS "no libyaml-cpp.a: yaml-cpp is linked as a shared library")
  target_link_libraries(luma::yaml-cpp INTERFACE ${_luma_yaml_target})
endif()

# RE2's own archive; what it needs in turn (pthread; abseil from RE2 2023 on) as its CMake package
# or pkg-config says.
find_library(LUMA_RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS})
if(LUMA_RE2_ARCHIVE AND re2_FOUND)
  get_target_property(_luma_re2_includes re2::re2 INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(_luma_re2_rest re2::re2 INTERFACE_LINK_LIBRARIES)
  if(_luma_re2_includes)
    target_include_directories(luma::re2 INTERFACE ${_luma_re2_includes})
  endif()
  if(NOT _luma_re2_rest)
    set(_luma_re2_rest "")
  endif()
  target_link_libraries(luma::re2 INTERFACE ${LUMA_RE2_ARCHIVE} ${_luma_re2_rest} Threads::Threads)
elseif(LUMA_RE2_ARCHIVE)
  set(_luma_re2_rest ${RE2_LINK_LIBRARIES})
  list(FILTER _luma_re2_rest EXCLUDE REGEX "/libre2\\.so$")
  target_include_directories(luma::re2 INTERFACE ${RE2_INCLUDE_DIRS})
  target_compile_options(luma::re2 INTERFACE ${RE2_CFLAGS_OTHER})
  target_link_libraries(luma::re2 INTERFACE ${LUMA_RE2_ARCHIVE} ${_luma_re2_rest} Threads::Threads)
else()
  message(STATUS "no libre2.a: RE2 is linked as a shared library")
  target_link_libraries(luma::re2 INTERFACE ${_luma_re2_shared})
endif()

target_link_libraries(luma::fmt INTERFACE fmt::fmt-header-only)
