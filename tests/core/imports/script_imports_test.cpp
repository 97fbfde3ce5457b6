#include "core/imports/script_imports.hpp"

#include <gtest/gtest.h>
