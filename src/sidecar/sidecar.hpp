// The engine sidecar: the engine processes, one per browser slot, their line protocol, and the pool
// that lends them out.
#pragma once

// clang-format off
#include "sidecar/call.hpp"           // call, abandon, heartbeat, or_adapter_failed, CallError
#include "sidecar/commands.hpp"       // command names, budgets, ready time-out, the shutdown line
#include "sidecar/environment.hpp"    // SidecarEnvironment: data directory, clock, crash marker
#include "sidecar/event.hpp"          // Event, parse_event
#include "sidecar/host.hpp"           // EngineHost: what start-up and the browser install need of the app
#include "sidecar/outcome.hpp"        // RunOutcome and its records, read_run_outcome
#include "sidecar/paths.hpp"          // interpreter, adapter, engine folder and script paths
#include "sidecar/pool.hpp"           // SidecarPool and its Lock, SidecarLoan, acquire_slot, give_back
#include "sidecar/process.hpp"        // SidecarProcess, StderrTail, stderr_tail
#include "sidecar/request.hpp"        // SidecarRequest, write_request, new_request_id
#include "sidecar/resume_paths.hpp"   // pick_resume_paths
#include "sidecar/setup_card.hpp"     // SetupCard, first_run_card, download_card
#include "sidecar/spawn.hpp"          // spawn_slot, profile_dir, cdp_port, python_command, installed_browsers_dir
#include "sidecar/stale_engines.hpp"  // the owner mark, stop_stale_engines
// clang-format on
