# The build tree stages the install layout so the studio runs without installing:
#   stage/bin/orvane-studio
#   stage/libexec/orvane-studio/{ovfast,ovvoice,ovtext}
#   stage/lib/orvane-studio/     private shared libraries
#   stage/share/orvane-studio/   web page, built-in voices
include(GNUInstallDirs)
set(OV_STAGE ${CMAKE_BINARY_DIR}/stage)
set(OV_STAGE_BIN ${OV_STAGE}/bin)
set(OV_STAGE_LIBEXEC ${OV_STAGE}/libexec/orvane-studio)
set(OV_STAGE_LIB ${OV_STAGE}/lib/orvane-studio)
set(OV_STAGE_SHARE ${OV_STAGE}/share/orvane-studio)
file(MAKE_DIRECTORY ${OV_STAGE_BIN} ${OV_STAGE_LIBEXEC} ${OV_STAGE_LIB} ${OV_STAGE_SHARE})

set(OV_INSTALL_LIBEXEC ${CMAKE_INSTALL_LIBEXECDIR}/orvane-studio)
set(OV_INSTALL_LIB lib/orvane-studio)
set(OV_INSTALL_SHARE ${CMAKE_INSTALL_DATADIR}/orvane-studio)

# The application: bin/orvane-studio, finding private libraries in ../lib/orvane-studio.
function(ov_stage_app target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${OV_STAGE_BIN}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/../lib/orvane-studio")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# A worker: libexec/orvane-studio/NAME, finding private libraries in ../../lib/orvane-studio.
function(ov_stage_worker target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${OV_STAGE_LIBEXEC}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/../../lib/orvane-studio")
  install(TARGETS ${target} RUNTIME DESTINATION ${OV_INSTALL_LIBEXEC})
endfunction()

# Copies prebuilt shared libraries (with their version links) into the private folder.
function(ov_stage_shared_libs)
  foreach(f IN LISTS ARGN)
    file(COPY ${f} DESTINATION ${OV_STAGE_LIB})
    install(FILES ${f} DESTINATION ${OV_INSTALL_LIB})
  endforeach()
endfunction()

function(ov_stage_web)
  add_custom_target(ov_stage_web ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources/web ${OV_STAGE_SHARE}/web
    COMMENT "Staging the page")
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/web DESTINATION ${OV_INSTALL_SHARE})
endfunction()
