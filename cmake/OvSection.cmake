# A wizard section: its classes compiled once into an object library that the bundles and the
# tests share, and one or more bundles of those objects in the installer's PlugIns folder
# (the build tree's bundles/ folder when no installer is configured).
#
# ov_section_bundle(OBJECTS            object library to create (its headers: src/)
#   SOURCES ...                        the section's sources
#   LIBS ...                           what the classes link (public to the tests)
#   BUNDLES target=Name ...            one bundle per entry; the target may be named apart from
#                                      the bundle (the host's test stubs build files of that name)
#   INFO_PLIST file                    default Info.plist.in beside the caller
#   RESOURCES dir ...)                 default Resources
# Sets <OBJECTS>_DESTINATION and each <target>_BUNDLE_DIR in the caller's scope.
function(ov_section_bundle objects)
  cmake_parse_arguments(S "" "INFO_PLIST" "SOURCES;LIBS;BUNDLES;RESOURCES" ${ARGN})
  if(NOT S_INFO_PLIST)
    set(S_INFO_PLIST ${CMAKE_CURRENT_SOURCE_DIR}/Info.plist.in)
  endif()
  if(NOT S_RESOURCES)
    set(S_RESOURCES Resources)
  endif()
  add_library(${objects} OBJECT ${S_SOURCES})
  ov_warnings(${objects})
  set_target_properties(${objects} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${objects} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${objects} PUBLIC ${S_LIBS})

  if(DEFINED OV_INSTALLER_PLUGINS_DIR)
    set(dest ${OV_INSTALLER_PLUGINS_DIR})
  else()
    set(dest ${CMAKE_BINARY_DIR}/bundles)
  endif()
  set(${objects}_DESTINATION ${dest} PARENT_SCOPE)
  foreach(entry IN LISTS S_BUNDLES)
    string(REPLACE "=" ";" pair "${entry}")
    list(LENGTH pair n)
    if(NOT n EQUAL 2)
      message(FATAL_ERROR "ov_section_bundle: '${entry}' is not target=Name")
    endif()
    list(GET pair 0 target)
    list(GET pair 1 bundle)
    ov_add_bundle(${target} TYPE bundle BUNDLE_NAME ${bundle} DESTINATION ${dest}
      SOURCES $<TARGET_OBJECTS:${objects}>
      LIBS ${S_LIBS}
      INFO_PLIST ${S_INFO_PLIST}
      RESOURCES ${S_RESOURCES})
    set(${target}_BUNDLE_DIR ${${target}_BUNDLE_DIR} PARENT_SCOPE)
    ov_install_bundle(${target} DESTINATION ${OV_INSTALL_APP_PLUGINS} FRAMEWORKS ${OV_INSTALL_APP_FRAMEWORKS})
  endforeach()
endfunction()
