# The page's built files, brotli-compressed into a generated table. The page is
# rebuilt when one of its sources changes and its npm dependencies are installed.
add_executable(qb_embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(qb_embed_assets PRIVATE PkgConfig::BROTLI)
if(QB_FUZZ)
  # A build tool, not a fuzz target: nothing would take its coverage.
  target_compile_options(qb_embed_assets PRIVATE -fno-sanitize-coverage=trace-pc,trace-cmp)
endif()

set(ui_dir ${PROJECT_SOURCE_DIR}/ui)
file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ui_dir}/src/* ${ui_dir}/public/*)
set(ui_inputs ${ui_sources})
foreach(name index.html package.json package-lock.json vite.config.ts tsconfig.json)
  if(EXISTS ${ui_dir}/${name})
    list(APPEND ui_inputs ${ui_dir}/${name})
  endif()
endforeach()
set(ui_stamp ${PROJECT_BINARY_DIR}/generated/ui-dist.stamp)
add_custom_command(
  OUTPUT ${ui_stamp}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${ui_dir} -DSTAMP=${ui_stamp} -DBUILD_PAGE=${QB_BUILD_PAGE}
          -P ${PROJECT_SOURCE_DIR}/cmake/build_ui.cmake
  DEPENDS ${ui_inputs} ${PROJECT_SOURCE_DIR}/cmake/build_ui.cmake
  COMMENT "Building the page (npm run build)"
  VERBATIM)
set(assets_source ${PROJECT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${assets_source}
  COMMAND qb_embed_assets ${assets_source} ${ui_dir}/dist
  DEPENDS qb_embed_assets ${ui_stamp}
  COMMENT "Compressing the page into the asset table"
  VERBATIM)
add_library(qb_assets STATIC ${assets_source})
target_include_directories(qb_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)

# The page-side bridge script, shared by both backends, compiled in as text.
set(page_ipc_source ${PROJECT_BINARY_DIR}/generated/page_ipc_script.cpp)
add_custom_command(
  OUTPUT ${page_ipc_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/src/shell/page_ipc.js
          -DOUTPUT=${page_ipc_source} -DNAME=page_ipc_script
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/page_ipc.js ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
  VERBATIM)
target_sources(qb_assets PRIVATE ${page_ipc_source})
