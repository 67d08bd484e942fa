// The application's side of work intake: the one-shot tasks the queue puller starts, each on a task of
// its own (or the blocking pool), and the résumé subsystem's stand-in bodies until its own are wired.
#pragma once

#include "lib/app.hpp"
#include "worker/intake/side_tasks.hpp"

namespace ombrel::lib {

// Starts each side task through the runtime; the résumé tasks run the bodies of the collaborators.
worker::SideTaskStarter side_task_starter(const AppHandle& app);

// Bodies that log at debug level and clear their marker (worker::stand_in_*).
ResumeTaskBodies stand_in_resume_tasks();

}  // namespace ombrel::lib
