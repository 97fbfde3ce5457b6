#include "core/imports/rust_imports.hpp"

#include <gtest/gtest.h>
