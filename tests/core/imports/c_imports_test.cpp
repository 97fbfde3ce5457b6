#include "core/imports/c_imports.hpp"

#include <gtest/gtest.h>
