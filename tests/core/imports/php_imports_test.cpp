#include "core/imports/php_imports.hpp"

#include <gtest/gtest.h>
