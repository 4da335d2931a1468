# Boost 1.74 for mingw-w64 as built by this folder's CMakeLists.txt: the
# headers (Boost::headers, Boost::boost) and the static Boost::system,
# Boost::chrono and Boost::thread.
get_filename_component(_fpd_boost_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(Boost_VERSION 1.74.0)
set(Boost_VERSION_STRING 1.74.0)
set(Boost_INCLUDE_DIRS "${_fpd_boost_prefix}/include")
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_fpd_boost_prefix}/include" INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB)
  add_library(Boost::boost INTERFACE IMPORTED)
  set_target_properties(Boost::boost PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
  foreach(_fpd_lib system chrono thread)
    add_library(Boost::${_fpd_lib} STATIC IMPORTED)
    set_target_properties(Boost::${_fpd_lib} PROPERTIES
      IMPORTED_LOCATION "${_fpd_boost_prefix}/lib/libboost_${_fpd_lib}.a"
      IMPORTED_LINK_INTERFACE_LANGUAGES CXX
      INTERFACE_LINK_LIBRARIES Boost::headers)
  endforeach()
  set_property(TARGET Boost::thread APPEND PROPERTY INTERFACE_LINK_LIBRARIES Boost::chrono)
endif()
foreach(_fpd_comp IN LISTS Boost_FIND_COMPONENTS)
  if(TARGET Boost::${_fpd_comp})
    set(Boost_${_fpd_comp}_FOUND TRUE)
  else()
    set(Boost_${_fpd_comp}_FOUND FALSE)
    if(Boost_FIND_REQUIRED_${_fpd_comp})
      set(Boost_FOUND FALSE)
      set(Boost_NOT_FOUND_MESSAGE "Boost ${_fpd_comp} is not part of this mingw build")
    endif()
  endif()
endforeach()
unset(_fpd_boost_prefix)
unset(_fpd_lib)
unset(_fpd_comp)
