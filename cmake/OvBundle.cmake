# Bundles keep the on-disk layout of the original platform:
#   NAME.app/Contents/{Info.plist, MacOS/NAME, PlugIns/, Resources/}
#   NAME.bundle/Contents/{Info.plist, MacOS/NAME, Resources/}   (also .plugin)
# A bundle's executable is a shared object opened with dlopen; an app's is a program.
# In the build tree, shared platform libraries stay in ${CMAKE_BINARY_DIR}/lib and are found
# through an $ORIGIN-relative RUNPATH, so process-wide state exists once; installed, each
# bundle finds them in its own Frameworks folder (OvInstall.cmake).
#
# ov_add_bundle(NAME
#   TYPE app|bundle|plugin           (default bundle)
#   DESTINATION dir                  folder that receives NAME.<ext> (default ${CMAKE_BINARY_DIR}/bundles)
#   BUNDLE_NAME name                 bundle folder name when it differs from the target (e.g. X_tg)
#   SOURCES ... LIBS ...
#   INFO_PLIST file                  configured with @VAR@ substitution
#   RESOURCES dir-or-file ...        a folder's contents or a file, copied into Contents/Resources/
#                                    (each file tracked: an edit refreshes the bundle)
#   PLUGINS_DIR name                 extra empty folder under Contents/ (e.g. PlugIns)
# )
# Sets ${NAME}_BUNDLE_DIR in the caller's scope.
function(ov_add_bundle name)
  cmake_parse_arguments(B "" "TYPE;DESTINATION;INFO_PLIST;BUNDLE_NAME;PLUGINS_DIR" "SOURCES;LIBS;RESOURCES" ${ARGN})
  if(NOT B_TYPE)
    set(B_TYPE bundle)
  endif()
  if(NOT B_DESTINATION)
    set(B_DESTINATION ${CMAKE_BINARY_DIR}/bundles)
  endif()
  if(NOT B_BUNDLE_NAME)
    set(B_BUNDLE_NAME ${name})
  endif()
  set(bdir ${B_DESTINATION}/${B_BUNDLE_NAME}.${B_TYPE})
  set(macos ${bdir}/Contents/MacOS)
  file(MAKE_DIRECTORY ${macos} ${bdir}/Contents/Resources)
  if(B_TYPE STREQUAL "app")
    add_executable(${name} ${B_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${macos}
      OUTPUT_NAME ${B_BUNDLE_NAME} ENABLE_EXPORTS ON)
    file(MAKE_DIRECTORY ${bdir}/Contents/PlugIns)
  else()
    add_library(${name} MODULE ${B_SOURCES})
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${macos}
      OUTPUT_NAME ${B_BUNDLE_NAME} PREFIX "" SUFFIX ""
      C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  if(B_PLUGINS_DIR)
    file(MAKE_DIRECTORY ${bdir}/Contents/${B_PLUGINS_DIR})
  endif()
  ov_warnings(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  set(libdir ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  if(NOT libdir)
    set(libdir ${CMAKE_BINARY_DIR}/lib)
  endif()
  file(RELATIVE_PATH rel ${macos} ${libdir})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN/${rel}" SKIP_BUILD_RPATH OFF)
  if(B_INFO_PLIST)
    set(BUNDLE_NAME ${B_BUNDLE_NAME})
    set(BUNDLE_EXECUTABLE ${B_BUNDLE_NAME})
    configure_file(${B_INFO_PLIST} ${bdir}/Contents/Info.plist @ONLY)
  endif()
  # Each resource file is its own build output, so editing a .strings file or adding one
  # refreshes the bundle without relinking its executable.
  set(res_outputs "")
  foreach(res IN LISTS B_RESOURCES)
    if(NOT IS_ABSOLUTE ${res})
      set(res ${CMAKE_CURRENT_SOURCE_DIR}/${res})
    endif()
    if(IS_DIRECTORY ${res})
      file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${res} ${res}/*)
      set(pairs "")
      foreach(f IN LISTS files)
        list(APPEND pairs "${res}/${f}|${bdir}/Contents/Resources/${f}")
      endforeach()
    else()
      get_filename_component(f ${res} NAME)
      set(pairs "${res}|${bdir}/Contents/Resources/${f}")
    endif()
    foreach(pair IN LISTS pairs)
      string(REPLACE "|" ";" pair "${pair}")
      list(GET pair 0 from)
      list(GET pair 1 to)
      add_custom_command(OUTPUT ${to} COMMAND ${CMAKE_COMMAND} -E copy ${from} ${to}
        DEPENDS ${from} VERBATIM)
      list(APPEND res_outputs ${to})
    endforeach()
  endforeach()
  if(res_outputs)
    add_custom_target(${name}_resources DEPENDS ${res_outputs})
    add_dependencies(${name} ${name}_resources)
  endif()
  set_target_properties(${name} PROPERTIES OV_BUNDLE_DIR ${bdir})
  set(${name}_BUNDLE_DIR ${bdir} PARENT_SCOPE)
endfunction()

# ov_platform_library(NAME SOURCES ... LIBS ... [PUBLIC_LIBS ...])
# A shared library of the platform layer or of shared wizard/plug-in code; its headers live in include/.
function(ov_shared_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} SHARED ${L_SOURCES})
  ov_warnings(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${L_LIBS} PUBLIC ${L_PUBLIC_LIBS})
  ov_install_shared_library(${name})
endfunction()
