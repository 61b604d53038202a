// Precompiled header for the optional GLUE_PCH build (must not mention GLUE_MODULE_NAME).
#pragma once
#include <pybind11/pybind11.h>
#include <glue/glue.hpp>
