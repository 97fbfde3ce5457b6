#include "core/imports/dynamic_imports.hpp"

#include <gtest/gtest.h>
