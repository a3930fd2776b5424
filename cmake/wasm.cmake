# WebAssembly build of the portable core (Emscripten). nlohmann/json comes
# from the system's header-only package; GoogleTest is built from Debian's
# sources. Tests run under Node.
get_filename_component(_json_hdr /usr/include/nlohmann/json.hpp ABSOLUTE)
set(KIVORA_WASM_INCLUDE ${CMAKE_BINARY_DIR}/wasm-include)
file(MAKE_DIRECTORY ${KIVORA_WASM_INCLUDE})
if(NOT EXISTS ${KIVORA_WASM_INCLUDE}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${KIVORA_WASM_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KIVORA_WASM_INCLUDE})

if(KIVORA_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Node 18+ has a global fetch that this Emscripten's loader mistakes for a browser's.
  set(CMAKE_CROSSCOMPILING_EMULATOR node --no-experimental-fetch)
  add_link_options(-sENVIRONMENT=node -sALLOW_MEMORY_GROWTH=1 -sEXIT_RUNTIME=1 -sNODERAWFS=1)
endif()
