#include "core/imports/jvm_imports.hpp"

#include <gtest/gtest.h>
