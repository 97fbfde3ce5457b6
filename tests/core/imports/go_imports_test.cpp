#include "core/imports/go_imports.hpp"

#include <gtest/gtest.h>
