// The skeleton of a periodic management command: every node's timer starts it at the same tick,
// a job lease keeps the run to one node, and the Organizations take their turns one by one.
//
//   const glue::PeriodicJob kJob{"mornivet", "Voucher check"};
//   py::object handle(py::object self, py::args, py::kwargs) {
//       return glue::reachable_database(kJob, [&] {
//           glue::PeriodicRun run = glue::run_periodic(self, kJob, organizations, log,
//                                                      [&](py::object org) { return org_turn(self, org); });
//           if (!run.finished) return;
//           ...work after the last Organization (pruning)...
//           glue::end_periodic(self, kJob, run);   // releases the lease; the closing line, or the CommandError
//       });
//   }
//   ...and in a turn, before each change it makes:  if (!glue::lease_held()) return changes;
//
// What every periodic command does alike:
// - no lease: "<lease>: another node holds the lease this tick; skipping." and nothing else;
// - the lease lasts JOB_LEASE_SECONDS (a setting; the leases' 55 seconds by default) from its
//   last renewal. It is renewed whenever a third of that has passed, checked before every change
//   a turn makes (lease_held) and before each Organization, and released at the end of the run;
//   a lost lease stops the run: "<lease>: lease lost to another node; stopping." (with the
//   CommandError below when an Organization had already failed). The holder is this process, so
//   a renewal that succeeds also proves that no other run held the lease in between. Released,
//   the lease ends one term after the run's start (at once when that has passed): the rest of a
//   short run's tick stays its own, and a long run never holds up the next tick;
// - one Organization's failure does not hold back the others: it is logged as a warning,
//   "<label> failed for <name>: <Type>: <message>", with its traceback, and the run goes on;
// - the database going away ends the run with one line (reachable_database), not a traceback
//   per Organization;
// - the run ends with "<label> done: <n> change(s)." or, when any Organization failed, with
//   CommandError("<label> failed for <n> organization(s); see the log.") (exit status 1).
#pragma once

#include <glue/glue.hpp>

#include <functional>

namespace glue __attribute__((visibility("hidden"))) {

struct PeriodicJob {
    const char* lease;  // the job lease's name, also the command's name in its lines
    const char* label;  // "Allowance check": the subject of the failure and closing lines
};

struct PeriodicRun {
    bool finished = false;  // every Organization had its turn (false: skipped, or the lease was lost)
    long changes = 0;
    long failed = 0;
    py::object release_at;  // where the lease ends when the run releases it: its start plus one term
};

// Takes the lease and gives each Organization of `organizations` (an iterable) its turn; `turn`
// returns how many changes it made. `log` is the command's logger.
PeriodicRun run_periodic(py::handle self, const PeriodicJob& job, py::handle organizations, py::handle log,
                         const std::function<long(py::object org)>& turn);

// Whether the run in progress still holds its lease, renewing it when a third of its time has
// passed since the last renewal. False once another node has it: the turn then returns at once,
// and the run stops after it. True outside a run.
bool lease_held();

// Releases the lease, then the closing line, or the CommandError when any Organization failed.
void end_periodic(py::handle self, const PeriodicJob& job, const PeriodicRun& run);

// Runs `body` (a command's whole handle); a database that cannot be reached or whose connection
// was lost ends it with one line: CommandError("<label> stopped: the database cannot be reached
// (<Type>: <first line of the error>).").
py::object reachable_database(const char* label, const std::function<void()>& body);

// self.stdout.write(text)
void write_line(py::handle self, py::handle text);

}  // namespace glue
