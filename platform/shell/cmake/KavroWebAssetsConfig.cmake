# The front end, embedded into the executable at build time.
#
# The built front end (web/dist) is used when it holds an index.html; until the
# front end is built, the small page under platform/shell/fallback stands in.
# Every file below the chosen root becomes one entry of a table in a generated
# source file, compiled into the static library kavro_web_assets.
include_guard(GLOBAL)

set(_kavro_dist "${CMAKE_SOURCE_DIR}/web/dist")
set(_kavro_fallback "${CMAKE_SOURCE_DIR}/platform/shell/fallback")
# Globbed with CONFIGURE_DEPENDS so that a front-end build appearing later (or
# a file added to either tree) re-runs the choice.
file(GLOB_RECURSE _kavro_dist_files CONFIGURE_DEPENDS "${_kavro_dist}/*")
file(GLOB_RECURSE _kavro_fallback_files CONFIGURE_DEPENDS "${_kavro_fallback}/*")
if(EXISTS "${_kavro_dist}/index.html")
  set(_kavro_asset_root "${_kavro_dist}")
  set(_kavro_asset_files ${_kavro_dist_files})
else()
  set(_kavro_asset_root "${_kavro_fallback}")
  set(_kavro_asset_files ${_kavro_fallback_files})
endif()

set(_kavro_assets_cpp "${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp")
add_custom_command(
  OUTPUT "${_kavro_assets_cpp}"
  COMMAND "${CMAKE_COMMAND}" "-DASSET_ROOT=${_kavro_asset_root}" "-DOUTPUT=${_kavro_assets_cpp}"
          -P "${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake"
  DEPENDS ${_kavro_asset_files} "${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake"
  COMMENT "Embedding the front end from ${_kavro_asset_root}"
  VERBATIM)
add_library(kavro_web_assets STATIC "${_kavro_assets_cpp}")
target_include_directories(kavro_web_assets PUBLIC "${CMAKE_SOURCE_DIR}")
target_compile_options(kavro_web_assets PRIVATE -w)
set_target_properties(kavro_web_assets PROPERTIES POSITION_INDEPENDENT_CODE ON)

set(KavroWebAssets_FOUND TRUE)
