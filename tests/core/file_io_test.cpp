#include "core/file_io.hpp"
