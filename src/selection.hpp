#pragma once

#include "error.hpp"
#include "service/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orrisdune {

nlohmann::ordered_json to_json(const SelectedPhoto& photo);

Result<std::vector<SelectedPhoto>> fetch_selections(std::string_view server_url,
                                                    std::string_view gallery_id,
                                                    std::string_view api_key);

struct ExportStarted {
    std::uint64_t total;
};
struct FileDone {
    std::string file_name;
    std::uint64_t index;
    std::uint64_t total;
};
struct FileFailed {
    std::string file_name;
    std::uint64_t index;
    std::uint64_t total;
    AppError error;
};
struct ExportFinished {
    std::uint64_t succeeded;
    std::uint64_t failed;
};
using SelectionExportProgress = std::variant<ExportStarted, FileDone, FileFailed, ExportFinished>;

nlohmann::ordered_json to_json(const SelectionExportProgress& progress);

using ExportProgressFn = std::function<void(const SelectionExportProgress&)>;

// Copies each named original from source_folder into output_folder; per-file
// failures are reported through `progress` and do not stop the export.
Result<void> export_selected(std::string_view source_folder, std::string_view output_folder,
                             const std::vector<std::string>& file_names,
                             const ExportProgressFn& progress);

} // namespace orrisdune
