// The entry point of an extension module. The build passes the module's name (the source
// file's stem) as GLUE_MODULE_NAME, so a source never spells its own name. It also registers
// the glue's one mapping of C++ failures to Python errors (glue::detail::translate) as this
// module's pybind11 translator, tried before any other:
//
//   GLUE_MODULE(m) {
//       m.def(...);
//   }
//
// Kept out of the precompiled header: GCC refuses a PCH that mentions a macro defined on the
// command line.
#pragma once

#include <glue/glue.hpp>

#ifndef GLUE_MODULE_NAME
#error "GLUE_MODULE_NAME must be defined by the build (see cmake/GlueModule.cmake)"
#endif

#define GLUE_MODULE_IMPL_(name, m)                                  \
    static void glue_module_init_(::pybind11::module_& m);         \
    PYBIND11_MODULE(name, glue_m_) {                                \
        ::glue::detail::set_this_module(glue_m_);                   \
        ::pybind11::register_local_exception_translator(            \
            &::glue::detail::translate);                            \
        glue_module_init_(glue_m_);                                 \
    }                                                               \
    static void glue_module_init_(::pybind11::module_& m)
#define GLUE_MODULE(m) GLUE_MODULE_IMPL_(GLUE_MODULE_NAME, m)
