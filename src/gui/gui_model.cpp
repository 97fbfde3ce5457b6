#include "gui/gui_model.hpp"

namespace quorvane {

void ConversionState::reset() {
    is_running = false;
    cancel_flag = false;
    total_files = 0;
    current_index = 0;
    current_file.clear();
    success_count = 0;
    error_count = 0;
    skipped_count = 0;
    details = {};
}

} // namespace quorvane
