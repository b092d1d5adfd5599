#pragma once
// Process-wide signal dispositions set once at start.

namespace korvane::platform {

// A write to a pipe or socket whose reader has gone must fail with an error, not end the
// process: standard output may be a pipe that is closed early (`korvane | head`).
void ignore_broken_pipe();

}  // namespace korvane::platform
