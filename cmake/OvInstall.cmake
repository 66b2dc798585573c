# The installed layout under a system root (`cmake --install BUILD` with DESTDIR; the prefix
# defaults to "/"):
#   Applications/OrvekInstaller.app/Contents/{MacOS, Frameworks, PlugIns, Resources}
#       Frameworks: the wizard's shared libraries; PlugIns: the section bundles and KXSF.bundle
#       (its Wi-Fi bundle in Contents/PlugIns, KXSFHelperTool in Contents/HelperTool)
#   Library/Printers/ORVEK/RJDSupport/{IoplexP.plugin, Frameworks}
#       the plug-in (namescout in its Contents/MacOS) and its shared libraries beside it
#   usr/libexec/orvek/ov-privileged-helper, usr/share/polkit-1/actions/com.orvek.installer.policy
# Every installed executable finds its libraries through an $ORIGIN-relative RUNPATH into its
# own Frameworks folder. The build tree keeps its own layout (libraries in lib/, bundles in
# bundles/), which the tests and `make demo` use.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "the system root the install lays out (DESTDIR goes before it)" FORCE)
endif()
set(OV_INSTALL_APP "Applications/OrvekInstaller.app")
set(OV_INSTALL_APP_FRAMEWORKS "${OV_INSTALL_APP}/Contents/Frameworks")
set(OV_INSTALL_APP_PLUGINS "${OV_INSTALL_APP}/Contents/PlugIns")
set(OV_INSTALL_PLUGIN_DIR "Library/Printers/ORVEK/RJDSupport")
set(OV_INSTALL_PLUGIN_FRAMEWORKS "${OV_INSTALL_PLUGIN_DIR}/Frameworks")
set(OV_INSTALL_LIBEXEC "usr/libexec/orvek")

# The RUNPATH of a file installed in folder `dir` that finds its libraries in `frameworks`.
function(ov_install_rpath target dir frameworks)
  file(RELATIVE_PATH rel "/${dir}" "/${frameworks}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
endfunction()

# A shared library of ours: into the wizard's Frameworks, and beside the plug-in too when its
# folder is one the plug-in builds on.
function(ov_install_shared_library name)
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(dir MATCHES "^sim(/|$)" OR dir MATCHES "/tests(/|$)")
    return()
  endif()
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION ${OV_INSTALL_APP_FRAMEWORKS} NAMELINK_SKIP)
  if(dir IN_LIST OV_IOPLUGIN_COMPONENTS)
    install(TARGETS ${name} LIBRARY DESTINATION ${OV_INSTALL_PLUGIN_FRAMEWORKS} NAMELINK_SKIP)
  endif()
endfunction()

# ov_install_bundle(TARGET DESTINATION dir FRAMEWORKS dir): the bundle the target builds (its
# Info.plist and Resources, then its executable with an install RUNPATH) into DESTINATION.
# What other rules place inside it (PlugIns, HelperTool) is left to them.
function(ov_install_bundle target)
  cmake_parse_arguments(I "" "DESTINATION;FRAMEWORKS" "" ${ARGN})
  set(bdir ${${target}_BUNDLE_DIR})
  if(NOT bdir)
    get_target_property(bdir ${target} OV_BUNDLE_DIR)
  endif()
  get_filename_component(bname ${bdir} NAME)
  install(DIRECTORY ${bdir}/Contents DESTINATION ${I_DESTINATION}/${bname}
    PATTERN "MacOS" EXCLUDE PATTERN "PlugIns" EXCLUDE PATTERN "HelperTool" EXCLUDE PATTERN "Frameworks" EXCLUDE)
  set(macos ${I_DESTINATION}/${bname}/Contents/MacOS)
  ov_install_rpath(${target} ${macos} ${I_FRAMEWORKS})
  install(TARGETS ${target} RUNTIME DESTINATION ${macos} LIBRARY DESTINATION ${macos})
endfunction()

# A program installed into dir, finding its libraries in frameworks.
function(ov_install_program target dir frameworks)
  ov_install_rpath(${target} ${dir} ${frameworks})
  install(TARGETS ${target} RUNTIME DESTINATION ${dir})
endfunction()

# The test that installs the build under a scratch root and runs the installed app and plug-in
# there with the build tree hidden.
function(ov_finish_install)
  if(NOT OV_TESTS OR OV_TESTS_ONLY OR NOT TARGET OrvekInstaller OR NOT TARGET IoplexP)
    return()
  endif()
  add_executable(ov_install_probe ${CMAKE_SOURCE_DIR}/cmake/install/install_probe.cpp)
  ov_warnings(ov_install_probe)
  target_link_libraries(ov_install_probe PRIVATE ${CMAKE_DL_LIBS})
  add_test(NAME install_layout_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/install/install_test.sh ${CMAKE_BINARY_DIR} $<TARGET_FILE:ov_install_probe>)
  set_tests_properties(install_layout_test PROPERTIES TIMEOUT 300 RESOURCE_LOCK install_tree)
endfunction()
