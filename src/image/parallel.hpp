#pragma once

#include <cstddef>
#include <functional>

namespace orrisdune::image {

// Runs body(begin, end) over [0, count) in chunks of at most `grain`, on the
// calling thread and a small process-wide set of helper threads; returns when every
// chunk is done. The helpers only ever run chunks handed to them here, so a caller
// never waits on work that is not its own.
void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body);

} // namespace orrisdune::image
