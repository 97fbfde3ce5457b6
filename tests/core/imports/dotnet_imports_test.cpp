#include "core/imports/dotnet_imports.hpp"

#include <gtest/gtest.h>
