#include "core/imports/python_imports.hpp"

#include <gtest/gtest.h>
