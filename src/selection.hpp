#pragma once

#include "error.hpp"
#include "service/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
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
struct SiblingCounts {
    std::uint64_t raw = 0;
    std::uint64_t sidecars = 0;
};
struct ExportFinished {
    std::uint64_t succeeded;
    std::uint64_t failed;
    // Present when the export also copied RAW files and sidecars.
    std::optional<SiblingCounts> siblings;
};
using SelectionExportProgress = std::variant<ExportStarted, FileDone, FileFailed, ExportFinished>;

nlohmann::ordered_json to_json(const SelectionExportProgress& progress);

using ExportProgressFn = std::function<void(const SelectionExportProgress&)>;

enum class Siblings : std::uint8_t { No, Yes };

// Copies each named original from source_folder into output_folder; per-file
// failures are reported through `progress` and do not stop the export. With
// Siblings::Yes, the RAW files and sidecars that share a name's stem are copied
// too, right after it, and never over a file already in the output folder.
Result<void> export_selected(std::string_view source_folder, std::string_view output_folder,
                             const std::vector<std::string>& file_names,
                             const ExportProgressFn& progress, Siblings siblings = Siblings::No);

enum class SiblingKind : std::uint8_t { Raw, Sidecar };

// Whether `candidate` is a RAW file or sidecar of the picked photo `picked`: the
// same stem with a RAW or "xmp" extension, or the whole name followed by ".xmp";
// extensions in any letter case.
std::optional<SiblingKind> sibling_kind(std::string_view picked, std::string_view candidate);

} // namespace orrisdune
