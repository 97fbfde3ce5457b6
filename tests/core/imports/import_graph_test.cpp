#include "core/imports/import_graph.hpp"
#include "core/imports/import_scan.hpp"
#include "core/imports/source_index.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(ImportGraphTest, PlaceholderBuilds) {
    ImportGraph graph({"a", "b"});
    graph.add_link(0, 1);
    EXPECT_EQ(graph.link_count(), 1U);
}

} // namespace
} // namespace quorvane
