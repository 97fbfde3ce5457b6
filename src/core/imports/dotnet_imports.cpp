#include "core/imports/dotnet_imports.hpp"

namespace quorvane {

namespace {

// Not written yet: no links.
class NoImports final : public ImportFamily {
public:
    void scan(std::size_t, std::string_view) override {}
    void resolve(const SourceIndex&, ImportGraph&) override {}
};

} // namespace

std::unique_ptr<ImportFamily> dotnet_import_family(std::string_view /*language*/) {
    return std::make_unique<NoImports>();
}

} // namespace quorvane
