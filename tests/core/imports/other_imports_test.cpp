#include "core/imports/other_imports.hpp"

#include <gtest/gtest.h>
