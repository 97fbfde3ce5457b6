#include "core/imports/legacy_imports.hpp"

#include <gtest/gtest.h>
