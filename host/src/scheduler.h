// The logical clock, shared by the scheduler and the render loop.
#pragma once

namespace mx::host {
double scheduler_now();
void scheduler_set_now(double ms);
// Runs every scheduled event and clock due at or before `limit`, each at its own time.
void run_due(double limit);
}  // namespace mx::host
