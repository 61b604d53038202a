# glue_module(apps/radius/coa.cpp)
#   builds the extension module apps.radius.coa into <source>/apps/radius/, next to the
#   host's Python files of the same package (Django only finds models and commands there).
#   The target is the dotted name: `cmake --build build --target apps.radius.coa`.
function(glue_module rel)
  string(REGEX REPLACE "\\.cpp$" "" stem "${rel}")
  string(REPLACE "/" "." dotted "${stem}")
  get_filename_component(name "${stem}" NAME)
  get_filename_component(dir "${stem}" DIRECTORY)
  pybind11_add_module(${dotted} MODULE NO_EXTRAS ${CMAKE_SOURCE_DIR}/src/${rel})
  set_target_properties(${dotted} PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${dotted} PRIVATE GLUE_MODULE_NAME=${name})
  target_compile_options(${dotted} PRIVATE -Wall -Wextra)
  target_link_libraries(${dotted} PRIVATE glue core)
  if(GLUE_PCH)
    target_precompile_headers(${dotted} REUSE_FROM glue)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    pybind11_strip(${dotted})
  endif()
endfunction()
