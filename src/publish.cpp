#include "publish.hpp"

#include "commands.hpp"
#include "publish_run.hpp"

namespace orrisdune {

Result<PublishResult> run_publish(const PublishArgs& args, const PublishProgressFn& progress) {
    return run_publish_with(args, progress, PublishSteps{list_images, process_and_encode});
}

} // namespace orrisdune
