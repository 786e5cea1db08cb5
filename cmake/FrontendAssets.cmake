# The web pages: Vite builds frontend/ into the build tree, frontend/scripts/embed-assets.mjs
# compresses the result and generates the C++ source of the embedded asset set, and the static
# library `kestavion-frontend-assets` compiles it (it defines `kestavion_embedded_assets()`).
# The kit's gallery for the browser tests is built the same way but apart, into
# `kestavion-gallery-assets` (`kestavion_gallery_assets()`), which only the shell host links.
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

# kestavion_embedded_pages(TARGET <library> NAME <folder stem> SCRIPT <npm script> [SET <set>]
#                          FOLDERS <source folders> FILES <single source files> COMMENT <text>)
# Builds the pages with the npm script into <build>/frontend/<NAME>-dist, embeds them as the set
# and compiles the generated source into the static library. The generator rewrites the source
# only when the set changed (its text names every file's SHA-256), so an unchanged build compiles
# nothing again; a stamp ties the command to the library.
function(kestavion_embedded_pages)
  cmake_parse_arguments(KV "" "TARGET;NAME;SCRIPT;SET;COMMENT" "FOLDERS;FILES" ${ARGN})
  set(_globs)
  foreach(_folder IN LISTS KV_FOLDERS)
    list(APPEND _globs "${_fe_source}/${_folder}/*")
  endforeach()
  file(GLOB_RECURSE _inputs CONFIGURE_DEPENDS ${_globs})
  foreach(_file IN LISTS KV_FILES ITEMS svelte.config.js tsconfig.json package.json package-lock.json
                                         node_modules/.package-lock.json scripts/embed-assets.mjs)
    list(APPEND _inputs "${_fe_source}/${_file}")
  endforeach()
  set(_set_args)
  if(KV_SET)
    set(_set_args --set ${KV_SET})
  endif()
  set(_cpp "${_fe_build}/${KV_NAME}-embedded/embedded_assets.cpp")
  add_custom_command(
    OUTPUT "${_fe_build}/${KV_NAME}.stamp"
    BYPRODUCTS "${_cpp}"
    COMMAND "${KESTAVION_NPM}" run --silent ${KV_SCRIPT} -- --logLevel warn --emptyOutDir --outDir "${_fe_build}/${KV_NAME}-dist"
    COMMAND "${KESTAVION_NODE}" scripts/embed-assets.mjs ${_set_args} "${_fe_build}/${KV_NAME}-dist" "${_fe_build}/${KV_NAME}-embedded"
    COMMAND "${CMAKE_COMMAND}" -E touch "${_fe_build}/${KV_NAME}.stamp"
    DEPENDS ${_inputs}
    WORKING_DIRECTORY "${_fe_source}"
    COMMENT "${KV_COMMENT}"
    VERBATIM)
  add_library(${KV_TARGET} STATIC "${_cpp}" "${_fe_build}/${KV_NAME}.stamp")
  target_include_directories(${KV_TARGET} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/kestavion-shell/include")
endfunction()

kestavion_embedded_pages(TARGET kestavion-frontend-assets NAME pages SCRIPT build
  FOLDERS src public FILES index.html overlay.html vite.config.ts
  COMMENT "Building and embedding the web pages")
kestavion_embedded_pages(TARGET kestavion-gallery-assets NAME gallery SCRIPT build:gallery SET gallery
  FOLDERS src tests/gallery FILES vite.gallery.config.ts
  COMMENT "Building and embedding the kit's gallery")

pkg_check_modules(KV_FRONTEND_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
kestavion_test(NAME kestavion-frontend-assets.embedded_assets_test
  SOURCES "${_fe_source}/tests/cpp/embedded_assets_test.cpp"
  DEPS kestavion-frontend-assets kestavion-base PkgConfig::KV_FRONTEND_BROTLIDEC)
