# The web pages: Vite builds frontend/ into the build tree, frontend/scripts/embed-assets.mjs
# compresses the result and generates the C++ source of the embedded asset set, and the static
# library `kestavion-frontend-assets` compiles it (it defines `kestavion_embedded_assets()`).
find_program(KESTAVION_NPM npm)
find_program(KESTAVION_NODE node)
if(NOT KESTAVION_NPM OR NOT KESTAVION_NODE)
  message(FATAL_ERROR "node and npm are needed to build the web pages: run scripts/install-deps.sh")
endif()

set(_fe_source "${CMAKE_CURRENT_SOURCE_DIR}/frontend")
set(_fe_build "${CMAKE_CURRENT_BINARY_DIR}/frontend")
if(NOT EXISTS "${_fe_source}/node_modules/.package-lock.json")
  message(FATAL_ERROR "the npm packages of frontend/ are not installed: run scripts/install-deps.sh")
endif()

file(GLOB_RECURSE _fe_inputs CONFIGURE_DEPENDS "${_fe_source}/src/*" "${_fe_source}/public/*")
foreach(_file IN ITEMS index.html overlay.html vite.config.ts svelte.config.js tsconfig.json
                       package.json package-lock.json node_modules/.package-lock.json
                       scripts/embed-assets.mjs)
  list(APPEND _fe_inputs "${_fe_source}/${_file}")
endforeach()

set(_fe_cpp "${_fe_build}/embedded/embedded_assets.cpp")
# The generator rewrites the source only when the set changed (its text names every file's
# SHA-256), so an unchanged build compiles nothing again.
add_custom_command(
  OUTPUT "${_fe_build}/embedded.stamp"
  BYPRODUCTS "${_fe_cpp}"
  COMMAND "${KESTAVION_NPM}" run --silent build -- --logLevel warn --emptyOutDir --outDir "${_fe_build}/dist"
  COMMAND "${KESTAVION_NODE}" scripts/embed-assets.mjs "${_fe_build}/dist" "${_fe_build}/embedded"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_fe_build}/embedded.stamp"
  DEPENDS ${_fe_inputs}
  WORKING_DIRECTORY "${_fe_source}"
  COMMENT "Building and embedding the web pages"
  VERBATIM)

# The stamp ties the command to the library; the generated source is its byproduct.
add_library(kestavion-frontend-assets STATIC "${_fe_cpp}" "${_fe_build}/embedded.stamp")
target_include_directories(kestavion-frontend-assets PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/kestavion-shell/include")

# The kit's gallery for the browser tests: built apart into `kestavion-gallery-assets`
# (`kestavion_gallery_assets()`), which only the shell host links and serves in test mode.
file(GLOB_RECURSE _gallery_inputs CONFIGURE_DEPENDS "${_fe_source}/src/*" "${_fe_source}/tests/gallery/*")
foreach(_file IN ITEMS vite.gallery.config.ts svelte.config.js tsconfig.json package.json package-lock.json
                       node_modules/.package-lock.json scripts/embed-assets.mjs)
  list(APPEND _gallery_inputs "${_fe_source}/${_file}")
endforeach()
set(_gallery_cpp "${_fe_build}/gallery-embedded/embedded_assets.cpp")
add_custom_command(
  OUTPUT "${_fe_build}/gallery.stamp"
  BYPRODUCTS "${_gallery_cpp}"
  COMMAND "${KESTAVION_NPM}" run --silent build:gallery -- --logLevel warn --emptyOutDir --outDir "${_fe_build}/gallery-dist"
  COMMAND "${KESTAVION_NODE}" scripts/embed-assets.mjs --set gallery "${_fe_build}/gallery-dist" "${_fe_build}/gallery-embedded"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_fe_build}/gallery.stamp"
  DEPENDS ${_gallery_inputs}
  WORKING_DIRECTORY "${_fe_source}"
  COMMENT "Building and embedding the kit's gallery"
  VERBATIM)
add_library(kestavion-gallery-assets STATIC "${_gallery_cpp}" "${_fe_build}/gallery.stamp")
target_include_directories(kestavion-gallery-assets PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/kestavion-shell/include")

pkg_check_modules(KV_FRONTEND_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
kestavion_test(NAME kestavion-frontend-assets.embedded_assets_test
  SOURCES "${_fe_source}/tests/cpp/embedded_assets_test.cpp"
  DEPS kestavion-frontend-assets kestavion-base PkgConfig::KV_FRONTEND_BROTLIDEC)
